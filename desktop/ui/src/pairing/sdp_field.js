// The remote SDP as pasted: trimming takes the final line break, without which the browser refuses
// the last SDP line, and a text area may have turned CRLF into LF.
export function sdpFromField(value) {
  const text = String(value ?? '').trim();
  return text ? `${text.split(/\r?\n/).join('\r\n')}\r\n` : '';
}
