// Start at login, loaded on demand by the switch.
const invoke = (command) => window.__ZVR__.invoke(command, {});

export const isEnabled = () => invoke('plugin:autostart|is_enabled');
export const enable = () => invoke('plugin:autostart|enable');
export const disable = () => invoke('plugin:autostart|disable');
