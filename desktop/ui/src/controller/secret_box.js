// Saved host passwords are sealed with AES-GCM under a non-extractable key that lives in
// IndexedDB: the stored text is "enc:v1:" + base64(iv) + ":" + base64(ciphertext).
export const SEALED_PREFIX = 'enc:v1:';
const PREFIX = SEALED_PREFIX;
const DB_NAME = 'zavro-secrets';
const STORE = 'keys';
const KEY_ID = 'device-book';

const toB64 = (bytes) => {
  let s = '';
  for (const b of bytes) s += String.fromCharCode(b);
  return btoa(s);
};
const fromB64 = (text) => Uint8Array.from(atob(text), (c) => c.charCodeAt(0));

// keyStore: { get() → CryptoKey | undefined, put(key) }.
export function createSecretBox(subtle, keyStore, random = (n) => crypto.getRandomValues(new Uint8Array(n))) {
  let keyPromise = null;
  const key = () => {
    keyPromise ??= (async () => {
      const existing = await keyStore.get();
      if (existing) return existing;
      const made = await subtle.generateKey({ name: 'AES-GCM', length: 256 }, false, ['encrypt', 'decrypt']);
      await keyStore.put(made);
      return made;
    })();
    keyPromise.catch(() => {
      keyPromise = null;
    });
    return keyPromise;
  };
  return {
    isSealed: (text) => typeof text === 'string' && text.startsWith(PREFIX),
    async seal(plain) {
      const iv = random(12);
      const ct = new Uint8Array(await subtle.encrypt({ name: 'AES-GCM', iv }, await key(), new TextEncoder().encode(plain)));
      return `${PREFIX}${toB64(iv)}:${toB64(ct)}`;
    },
    async open(sealed) {
      const [ivText, ctText] = sealed.slice(PREFIX.length).split(':');
      if (!ivText || !ctText) throw new Error('malformed sealed text');
      const pt = await subtle.decrypt({ name: 'AES-GCM', iv: fromB64(ivText) }, await key(), fromB64(ctText));
      return new TextDecoder().decode(pt);
    },
  };
}

function request(req) {
  return new Promise((resolve, reject) => {
    req.onsuccess = () => resolve(req.result);
    req.onerror = () => reject(req.error);
  });
}

// The key's home in the browser: one object store of one IndexedDB database.
export function indexedDbKeyStore(indexedDB) {
  const open = () => {
    const req = indexedDB.open(DB_NAME, 1);
    req.onupgradeneeded = () => req.result.createObjectStore(STORE);
    return request(req);
  };
  return {
    async get() {
      const db = await open();
      try {
        return await request(db.transaction(STORE, 'readonly').objectStore(STORE).get(KEY_ID));
      } finally {
        db.close();
      }
    },
    async put(key) {
      const db = await open();
      try {
        await request(db.transaction(STORE, 'readwrite').objectStore(STORE).put(key, KEY_ID));
      } finally {
        db.close();
      }
    },
  };
}

// The browser's box, or null where WebCrypto or IndexedDB is missing (passwords then stay unsaved).
export function browserSecretBox() {
  const subtle = globalThis.crypto && globalThis.crypto.subtle;
  if (!subtle || !globalThis.indexedDB) return null;
  return createSecretBox(subtle, indexedDbKeyStore(globalThis.indexedDB));
}
