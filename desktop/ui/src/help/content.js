// Help content per language: two tab names and two bodies (markup written here, never from outside).
// Languages without their own bodies show the English ones under their own tab names.
const EN_CONTROLS = `
<h4>Touch modes and gestures</h4>
<ul><li>One finger moves the pointer; a tap clicks; a long press right-clicks.</li>
<li>Two fingers scroll; pinch to zoom the view.</li></ul>
<h4>Virtual keyboard</h4><p>Open the keyboard from the session toolbar to type on phones and tablets.</p>
<h4>Secure connection and the unattended password</h4>
<p>Connections are end-to-end encrypted. A controller reaches this host only with the unattended password you set in the host panel.</p>
<h4>Connection settings</h4><p>Smart quality picks frame rate and bitrate from the measured network; the simulator lets you test other conditions.</p>
<h4>Floating control dial</h4><p>Drag the dial to move it; tap it to open the session tools.</p>
<h4>File transfer</h4><p>Drop files on the session or pick them to send. Files received by the host are saved in <code>Downloads/Zavro-transfers</code>.</p>
<h4>Address book and saved passwords</h4><p>Devices you connect to are kept in the address book on this device only; saved passwords stay encrypted on this device.</p>`;

const EN_PRIVACY = `
<h4>Direct peer-to-peer transmission</h4><p>Screen, sound, input and files travel directly between the two devices when the network allows; a relay, when needed, only forwards encrypted data.</p>
<h4>System permissions</h4><p>Screen recording captures the screen you share; accessibility applies the controller's keyboard and mouse input.</p>
<h4>No data collection</h4><p>Zavro collects no usage data and keeps no recordings.</p>
<h4>Local storage</h4><p>The address book and received files stay on your devices.</p>`;

const ZH_TW_CONTROLS = `
<h4>觸控模式與手勢</h4>
<ul><li>單指移動指標，輕觸為點擊，長按為右鍵。</li><li>雙指捲動，雙指縮放畫面。</li></ul>
<h4>虛擬鍵盤</h4><p>在手機與平板上，從工作階段工具列開啟鍵盤輸入文字。</p>
<h4>安全連線與無人值守密碼</h4><p>連線皆為端對端加密。控制端只有輸入您在主機面板設定的無人值守密碼才能連線。</p>
<h4>連線設定</h4><p>智慧畫質會依量測到的網路選擇影格率與位元率；模擬器可測試其他網路狀況。</p>
<h4>浮動控制盤</h4><p>拖曳控制盤可移動位置，輕觸可開啟工作階段工具。</p>
<h4>檔案傳輸</h4><p>將檔案拖曳到畫面或點擊選擇即可傳送。主機收到的檔案存放於 <code>Downloads/Zavro-transfers</code>。</p>
<h4>通訊錄與儲存的密碼</h4><p>連線過的裝置只保存在本裝置的通訊錄中；儲存的密碼在本裝置上加密保存。</p>`;

const ZH_TW_PRIVACY = `
<h4>點對點直接傳輸</h4><p>網路允許時，畫面、聲音、輸入與檔案直接在兩台裝置間傳輸；必要時的中繼只轉送加密資料。</p>
<h4>系統權限</h4><p>螢幕錄製用於擷取您分享的畫面；輔助使用用於套用控制端的鍵盤與滑鼠輸入。</p>
<h4>不蒐集資料</h4><p>Zavro 不蒐集使用資料，也不保留任何錄影。</p>
<h4>本機儲存</h4><p>通訊錄與接收的檔案都只保存在您的裝置上。</p>`;

export const HELP = {
  'zh-TW': { tabs: { controls: '操作指南', privacy: '隱私政策' }, controls: ZH_TW_CONTROLS, privacy: ZH_TW_PRIVACY },
  'zh-CN': { tabs: { controls: '操作指南', privacy: '隐私政策' } },
  en: { tabs: { controls: 'Controls', privacy: 'Privacy' }, controls: EN_CONTROLS, privacy: EN_PRIVACY },
  ja: { tabs: { controls: '操作ガイド', privacy: 'プライバシー' } },
  ko: { tabs: { controls: '조작 가이드', privacy: '개인정보' } },
  de: { tabs: { controls: 'Anleitung', privacy: 'Datenschutz' } },
  th: { tabs: { controls: 'วิธีใช้งาน', privacy: 'ความเป็นส่วนตัว' } },
  id: { tabs: { controls: 'Panduan', privacy: 'Privasi' } },
  ms: { tabs: { controls: 'Panduan', privacy: 'Privasi' } },
  ru: { tabs: { controls: 'Инструкция', privacy: 'Приватность' } },
  es: { tabs: { controls: 'Guía', privacy: 'Privacidad' } },
};

export function helpFor(lang, tab) {
  const own = HELP[lang] ?? HELP.en;
  return { tabName: (own.tabs ?? HELP.en.tabs)[tab], body: own[tab] ?? HELP.en[tab] };
}
