// The help modal with its two tabs, and the help bubbles next to controls.
import { currentLanguage, onLanguageApplied, t } from '../i18n.js';
import { helpFor } from './content.js';

const $ = (id) => document.getElementById(id);
let openTab = 'controls';

export function switchHelpTab(tab) {
  if (tab !== 'controls' && tab !== 'privacy') return;
  openTab = tab;
  for (const btn of document.querySelectorAll('[data-help-tab]')) btn.classList.toggle('active', btn.dataset.helpTab === tab);
  const body = $('help-body');
  if (body) body.innerHTML = helpFor(currentLanguage(), tab).body; // embedded markup only
}

function relabel() {
  const title = $('txt-help-title');
  if (title) title.textContent = t('help_title');
  for (const btn of document.querySelectorAll('[data-help-tab]')) btn.textContent = helpFor(currentLanguage(), btn.dataset.helpTab).tabName;
  switchHelpTab(openTab);
}

export function setupHelpModal() {
  const modal = $('help-modal');
  $('btn-show-help')?.addEventListener('click', () => {
    switchHelpTab('controls');
    modal.style.display = 'flex';
  });
  $('btn-close-help')?.addEventListener('click', () => (modal.style.display = 'none'));
  modal?.addEventListener('click', (e) => {
    if (e.target === modal) modal.style.display = 'none';
  });
  for (const btn of document.querySelectorAll('[data-help-tab]')) btn.addEventListener('click', () => switchHelpTab(btn.dataset.helpTab));
  onLanguageApplied(relabel);
  relabel();
}

// Bubbles: a `.btn-info` button with data-help="x" toggles #help-x and closes the others.
export function setupHelpBubbles() {
  const blocks = () => document.querySelectorAll('.help-text');
  document.addEventListener('click', (e) => {
    const btn = e.target instanceof Element ? e.target.closest('.btn-info[data-help]') : null;
    const mine = btn ? $(`help-${btn.dataset.help}`) : null;
    for (const block of blocks()) if (block !== mine) block.classList.remove('show');
    if (mine) mine.classList.toggle('show');
  });
  // The session view's note shows while the pointer is locked to the picture.
  document.addEventListener('pointerlockchange', () => {
    const tip = $('pointer-lock-tooltip');
    if (tip) tip.hidden = !document.pointerLockElement;
  });
}
