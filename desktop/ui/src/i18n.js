// Translator: key → text in the selected language, "{0}"/"{1}" replaced by the arguments.
export function t(key, ...args) {
  let text = key;
  args.forEach((arg, i) => {
    text = text.replace(`{${i}}`, () => String(arg));
  });
  return text;
}
