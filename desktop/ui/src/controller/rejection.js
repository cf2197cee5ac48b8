// What the connect button says about a server error or a host's refusal: a text key and its
// arguments, or null for errors that end nothing. A limited attempt and a host that cannot read its
// own password are told apart from a wrong password, so that nobody retypes a right one.
const LIMITED = /^Connection rejected: Too many attempts, try again in (\d{1,6}) s$/;

export function rejectionNotice(message) {
  const text = String(message ?? '');
  if (text === 'Target offline') return { key: 'err_target_offline', args: [] };
  if (!text.includes('Connection rejected')) return null;
  const limited = LIMITED.exec(text);
  if (limited) return { key: 'err_rejected_limited', args: [Number(limited[1])] };
  if (text === 'Connection rejected: Host secure storage unavailable') return { key: 'err_rejected_storage', args: [] };
  return { key: 'err_rejected', args: [] };
}
