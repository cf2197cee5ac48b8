// Limits remote password guesses. After `perSource` wrong passwords within `windowMs` from one
// source, or `global` from all sources together (a guesser can log in under many IDs), further
// offers are refused without asking the keyring, for a back-off that doubles with each lockout.
export function createGuessLimiter({
  perSource = 5,
  global = 20,
  windowMs = 60_000,
  baseBackoffMs = 60_000,
  maxBackoffMs = 60 * 60_000,
  maxTracked = 4096,
} = {}) {
  const sources = new Map(); // source → { fails: [time], blockedUntil, strikes, last }
  const all = { fails: [], blockedUntil: 0, strikes: 0, last: 0 };

  const backoff = (strikes) => Math.min(baseBackoffMs * 2 ** (strikes - 1), maxBackoffMs);
  const prune = (entry, now) => {
    while (entry.fails.length && now - entry.fails[0] >= windowMs) entry.fails.shift();
  };
  const fail = (entry, limit, now) => {
    prune(entry, now);
    entry.fails.push(now);
    entry.last = now;
    if (entry.fails.length >= limit) {
      entry.strikes += 1;
      entry.blockedUntil = now + backoff(entry.strikes);
      entry.fails = [];
    }
  };
  // Forgets sources that are neither blocked nor recently wrong, so the map stays small.
  const forgetIdle = (now) => {
    for (const [id, e] of sources) {
      if (now >= e.blockedUntil && now - e.last >= Math.max(windowMs, maxBackoffMs)) sources.delete(id);
    }
    while (sources.size > maxTracked) sources.delete(sources.keys().next().value);
  };

  return {
    // How long offers from `source` stay refused (0 when they are not).
    blockedFor(source, now) {
      const own = sources.get(source)?.blockedUntil ?? 0;
      return Math.max(0, own - now, all.blockedUntil - now);
    },
    isBlocked(source, now) {
      return this.blockedFor(source, now) > 0;
    },
    recordFailure(source, now) {
      if (!sources.has(source)) forgetIdle(now);
      let entry = sources.get(source);
      if (!entry) sources.set(source, (entry = { fails: [], blockedUntil: 0, strikes: 0, last: now }));
      fail(entry, perSource, now);
      fail(all, global, now);
    },
    // A verified password clears that source's record (not the shared one).
    recordSuccess(source) {
      sources.delete(source);
    },
  };
}
