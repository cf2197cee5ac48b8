// Help content per language: two tab names and two bodies (markup written here, never from outside).
// A language without its own bodies would show the English ones under its own tab names.
const EN_CONTROLS = `
<h4>Touch modes and gestures</h4>
<ul><li>One finger moves the pointer; a tap clicks; a long press right-clicks.</li>
<li>Two fingers scroll; pinch to zoom the view.</li></ul>
<h4>Virtual keyboard</h4><p>Open the keyboard from the session toolbar to type on phones and tablets.</p>
<h4>Mouse pointer</h4><p>A click on the picture captures your pointer for the session; press <code>Esc</code> to release it.</p>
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
<h4>滑鼠指標</h4><p>點擊畫面後，指標會由工作階段擷取；按 <code>Esc</code> 即可釋放。</p>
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

const ZH_CN_CONTROLS = `
<h4>触控模式与手势</h4>
<ul><li>单指移动指针，轻触为点击，长按为右键。</li><li>双指滚动，双指捏合缩放画面。</li></ul>
<h4>虚拟键盘</h4><p>在手机和平板上，从会话工具栏打开键盘输入文字。</p>
<h4>鼠标指针</h4><p>点击画面后，指针会被会话捕获；按 <code>Esc</code> 即可释放。</p>
<h4>安全连接与无人值守密码</h4><p>连接均为端到端加密。控制端只有输入您在主机面板设置的无人值守密码才能连接。</p>
<h4>连接设置</h4><p>智能画质会根据测得的网络选择帧率和码率；模拟器可测试其他网络状况。</p>
<h4>浮动控制盘</h4><p>拖动控制盘可移动位置，轻触可打开会话工具。</p>
<h4>文件传输</h4><p>将文件拖放到画面上或点击选择即可发送。主机收到的文件保存在 <code>Downloads/Zavro-transfers</code>。</p>
<h4>通讯录与保存的密码</h4><p>连接过的设备只保存在本设备的通讯录中；保存的密码在本设备上加密存储。</p>`;

const ZH_CN_PRIVACY = `
<h4>点对点直接传输</h4><p>网络允许时，画面、声音、输入和文件直接在两台设备之间传输；必要时使用的中继只转发加密数据。</p>
<h4>系统权限</h4><p>屏幕录制用于捕获您共享的画面；辅助功能用于执行控制端的键盘和鼠标输入。</p>
<h4>不收集数据</h4><p>Zavro 不收集使用数据，也不保留任何录像。</p>
<h4>本地存储</h4><p>通讯录和接收的文件都只保存在您的设备上。</p>`;

const JA_CONTROLS = `
<h4>タッチモードとジェスチャー</h4>
<ul><li>1 本指でポインターを移動し、タップでクリック、長押しで右クリックします。</li>
<li>2 本指でスクロールし、ピンチで表示を拡大・縮小します。</li></ul>
<h4>仮想キーボード</h4><p>スマートフォンやタブレットでは、セッションのツールバーからキーボードを開いて入力します。</p>
<h4>マウスポインター</h4><p>画面をクリックするとポインターがセッションに取り込まれます。<code>Esc</code> キーで解放します。</p>
<h4>安全な接続と無人アクセス用パスワード</h4><p>接続はエンドツーエンドで暗号化されます。コントローラーがこのホストに接続できるのは、ホストパネルで設定した無人アクセス用パスワードを使ったときだけです。</p>
<h4>接続設定</h4><p>スマート画質は測定したネットワークに合わせてフレームレートとビットレートを選びます。シミュレーターで別の条件を試せます。</p>
<h4>フローティングコントロールダイヤル</h4><p>ダイヤルはドラッグで移動でき、タップするとセッションツールが開きます。</p>
<h4>ファイル転送</h4><p>ファイルをセッション画面にドロップするか、選択して送信します。ホストが受け取ったファイルは <code>Downloads/Zavro-transfers</code> に保存されます。</p>
<h4>アドレス帳と保存したパスワード</h4><p>接続したデバイスはこのデバイスのアドレス帳にだけ保存されます。保存したパスワードはこのデバイス上で暗号化されています。</p>`;

const JA_PRIVACY = `
<h4>P2P による直接転送</h4><p>ネットワークが許す限り、画面、音声、入力、ファイルは 2 台のデバイス間で直接やり取りされます。リレーが必要な場合も、暗号化されたデータを中継するだけです。</p>
<h4>システム権限</h4><p>画面収録は共有する画面の取り込みに、アクセシビリティはコントローラーからのキーボードとマウスの入力に使います。</p>
<h4>データを収集しません</h4><p>Zavro は利用データを収集せず、録画も残しません。</p>
<h4>ローカル保存</h4><p>アドレス帳と受信したファイルはお使いのデバイスにだけ保存されます。</p>`;

const KO_CONTROLS = `
<h4>터치 모드와 제스처</h4>
<ul><li>한 손가락으로 포인터를 움직이고, 탭하면 클릭, 길게 누르면 오른쪽 클릭입니다.</li>
<li>두 손가락으로 스크롤하고, 오므리거나 벌려 화면을 확대·축소합니다.</li></ul>
<h4>가상 키보드</h4><p>휴대폰과 태블릿에서는 세션 도구 모음에서 키보드를 열어 입력합니다.</p>
<h4>마우스 포인터</h4><p>화면을 클릭하면 포인터가 세션에 잡힙니다. <code>Esc</code> 키를 누르면 풀립니다.</p>
<h4>보안 연결과 무인 접속 비밀번호</h4><p>연결은 종단 간 암호화됩니다. 제어 측은 호스트 패널에서 설정한 무인 접속 비밀번호가 있어야만 이 호스트에 연결할 수 있습니다.</p>
<h4>연결 설정</h4><p>스마트 화질은 측정한 네트워크에 맞춰 프레임 속도와 비트레이트를 고릅니다. 시뮬레이터로 다른 조건을 시험할 수 있습니다.</p>
<h4>플로팅 컨트롤 다이얼</h4><p>다이얼을 끌어 옮기고, 탭하면 세션 도구가 열립니다.</p>
<h4>파일 전송</h4><p>파일을 세션 화면에 놓거나 선택해 보냅니다. 호스트가 받은 파일은 <code>Downloads/Zavro-transfers</code>에 저장됩니다.</p>
<h4>주소록과 저장된 비밀번호</h4><p>연결한 기기는 이 기기의 주소록에만 보관되며, 저장된 비밀번호는 이 기기에서 암호화되어 있습니다.</p>`;

const KO_PRIVACY = `
<h4>P2P 직접 전송</h4><p>네트워크가 허락하면 화면, 소리, 입력, 파일이 두 기기 사이에서 직접 오갑니다. 릴레이가 필요할 때도 암호화된 데이터만 전달합니다.</p>
<h4>시스템 권한</h4><p>화면 기록은 공유하는 화면을 캡처하는 데, 손쉬운 사용은 제어 측의 키보드와 마우스 입력을 적용하는 데 쓰입니다.</p>
<h4>데이터 수집 없음</h4><p>Zavro는 사용 데이터를 수집하지 않으며 녹화본도 남기지 않습니다.</p>
<h4>로컬 저장</h4><p>주소록과 받은 파일은 사용자의 기기에만 저장됩니다.</p>`;

const DE_CONTROLS = `
<h4>Touch-Modi und Gesten</h4>
<ul><li>Ein Finger bewegt den Zeiger; Tippen klickt; langes Drücken ist ein Rechtsklick.</li>
<li>Zwei Finger scrollen; mit zwei Fingern zoomen Sie die Ansicht.</li></ul>
<h4>Bildschirmtastatur</h4><p>Öffnen Sie die Tastatur über die Sitzungsleiste, um auf Telefon und Tablet zu tippen.</p>
<h4>Mauszeiger</h4><p>Ein Klick auf das Bild fängt den Zeiger für die Sitzung ein; mit <code>Esc</code> geben Sie ihn wieder frei.</p>
<h4>Sichere Verbindung und Passwort für unbeaufsichtigten Zugriff</h4><p>Verbindungen sind Ende-zu-Ende-verschlüsselt. Ein steuerndes Gerät erreicht diesen Host nur mit dem Passwort für unbeaufsichtigten Zugriff, das Sie im Host-Bereich festlegen.</p>
<h4>Verbindungseinstellungen</h4><p>Intelligente Qualität wählt Bildrate und Bitrate nach dem gemessenen Netzwerk; mit dem Simulator testen Sie andere Bedingungen.</p>
<h4>Schwebendes Steuerrad</h4><p>Ziehen Sie das Rad, um es zu verschieben; tippen Sie darauf, um die Sitzungswerkzeuge zu öffnen.</p>
<h4>Dateiübertragung</h4><p>Legen Sie Dateien auf der Sitzung ab oder wählen Sie sie zum Senden aus. Dateien, die der Host empfängt, landen in <code>Downloads/Zavro-transfers</code>.</p>
<h4>Adressbuch und gespeicherte Passwörter</h4><p>Geräte, mit denen Sie sich verbinden, stehen nur im Adressbuch dieses Geräts; gespeicherte Passwörter bleiben auf diesem Gerät verschlüsselt.</p>`;

const DE_PRIVACY = `
<h4>Direkte Peer-to-Peer-Übertragung</h4><p>Bild, Ton, Eingaben und Dateien gehen direkt zwischen den beiden Geräten, wenn das Netzwerk es erlaubt; ein Relay leitet, falls nötig, nur verschlüsselte Daten weiter.</p>
<h4>Systemberechtigungen</h4><p>Die Bildschirmaufnahme erfasst den Bildschirm, den Sie teilen; die Bedienungshilfen führen Tastatur- und Mauseingaben des steuernden Geräts aus.</p>
<h4>Keine Datenerhebung</h4><p>Zavro erhebt keine Nutzungsdaten und speichert keine Aufzeichnungen.</p>
<h4>Lokale Speicherung</h4><p>Das Adressbuch und empfangene Dateien bleiben auf Ihren Geräten.</p>`;

const TH_CONTROLS = `
<h4>โหมดสัมผัสและท่าทาง</h4>
<ul><li>ใช้นิ้วเดียวเลื่อนตัวชี้ แตะเพื่อคลิก กดค้างเพื่อคลิกขวา</li>
<li>ใช้สองนิ้วเพื่อเลื่อน และจีบนิ้วเพื่อซูมภาพ</li></ul>
<h4>แป้นพิมพ์เสมือน</h4><p>เปิดแป้นพิมพ์จากแถบเครื่องมือของเซสชันเพื่อพิมพ์บนโทรศัพท์และแท็บเล็ต</p>
<h4>ตัวชี้เมาส์</h4><p>เมื่อคลิกที่ภาพ ตัวชี้จะถูกจับไว้ในเซสชัน กด <code>Esc</code> เพื่อปล่อย</p>
<h4>การเชื่อมต่อที่ปลอดภัยและรหัสผ่านถาวร</h4><p>การเชื่อมต่อทั้งหมดเข้ารหัสตั้งแต่ต้นทางถึงปลายทาง ฝั่งควบคุมจะเชื่อมต่อกับโฮสต์นี้ได้ก็ต่อเมื่อใช้รหัสผ่านถาวรที่คุณตั้งไว้ในแผงโฮสต์เท่านั้น</p>
<h4>การตั้งค่าการเชื่อมต่อ</h4><p>คุณภาพอัจฉริยะจะเลือกอัตราเฟรมและบิตเรตตามเครือข่ายที่วัดได้ ส่วนเครื่องจำลองช่วยให้ทดสอบสภาพเครือข่ายอื่นได้</p>
<h4>แป้นควบคุมลอยตัว</h4><p>ลากแป้นเพื่อย้ายตำแหน่ง แตะเพื่อเปิดเครื่องมือของเซสชัน</p>
<h4>การถ่ายโอนไฟล์</h4><p>วางไฟล์บนหน้าจอเซสชันหรือเลือกไฟล์เพื่อส่ง ไฟล์ที่โฮสต์ได้รับจะบันทึกไว้ใน <code>Downloads/Zavro-transfers</code></p>
<h4>สมุดที่อยู่และรหัสผ่านที่บันทึกไว้</h4><p>อุปกรณ์ที่คุณเคยเชื่อมต่อจะเก็บไว้ในสมุดที่อยู่ของอุปกรณ์นี้เท่านั้น และรหัสผ่านที่บันทึกไว้จะถูกเข้ารหัสอยู่บนอุปกรณ์นี้</p>`;

const TH_PRIVACY = `
<h4>การส่งข้อมูลแบบเพียร์ทูเพียร์โดยตรง</h4><p>เมื่อเครือข่ายเอื้ออำนวย ภาพหน้าจอ เสียง อินพุต และไฟล์จะส่งตรงระหว่างสองอุปกรณ์ หากจำเป็นต้องใช้รีเลย์ รีเลย์จะส่งต่อเฉพาะข้อมูลที่เข้ารหัสแล้ว</p>
<h4>สิทธิ์ของระบบ</h4><p>การบันทึกหน้าจอใช้จับภาพหน้าจอที่คุณแชร์ การช่วยการเข้าถึงใช้ป้อนแป้นพิมพ์และเมาส์จากฝั่งควบคุม</p>
<h4>ไม่เก็บข้อมูล</h4><p>Zavro ไม่เก็บข้อมูลการใช้งานและไม่เก็บวิดีโอที่บันทึกไว้</p>
<h4>การจัดเก็บในเครื่อง</h4><p>สมุดที่อยู่และไฟล์ที่ได้รับจะอยู่บนอุปกรณ์ของคุณเท่านั้น</p>`;

const ID_CONTROLS = `
<h4>Mode sentuh dan gestur</h4>
<ul><li>Satu jari menggerakkan penunjuk; ketuk untuk klik; tekan lama untuk klik kanan.</li>
<li>Dua jari untuk menggulir; cubit untuk memperbesar tampilan.</li></ul>
<h4>Papan ketik virtual</h4><p>Buka papan ketik dari bilah alat sesi untuk mengetik di ponsel dan tablet.</p>
<h4>Penunjuk mouse</h4><p>Klik pada gambar menangkap penunjuk untuk sesi; tekan <code>Esc</code> untuk melepasnya.</p>
<h4>Koneksi aman dan kata sandi tetap</h4><p>Koneksi dienkripsi end-to-end. Pengendali hanya dapat menjangkau host ini dengan kata sandi tetap yang Anda atur di panel host.</p>
<h4>Pengaturan koneksi</h4><p>Kualitas pintar memilih frame rate dan bitrate berdasarkan jaringan yang diukur; simulator memungkinkan Anda menguji kondisi lain.</p>
<h4>Dial kontrol mengambang</h4><p>Seret dial untuk memindahkannya; ketuk untuk membuka alat sesi.</p>
<h4>Transfer file</h4><p>Lepaskan file di atas sesi atau pilih file untuk dikirim. File yang diterima host disimpan di <code>Downloads/Zavro-transfers</code>.</p>
<h4>Buku alamat dan kata sandi tersimpan</h4><p>Perangkat yang Anda hubungkan hanya disimpan di buku alamat perangkat ini; kata sandi tersimpan tetap terenkripsi di perangkat ini.</p>`;

const ID_PRIVACY = `
<h4>Transmisi peer-to-peer langsung</h4><p>Layar, suara, input, dan file berpindah langsung antara kedua perangkat bila jaringan memungkinkan; relay, bila diperlukan, hanya meneruskan data terenkripsi.</p>
<h4>Izin sistem</h4><p>Perekaman layar menangkap layar yang Anda bagikan; aksesibilitas menjalankan input keyboard dan mouse dari pengendali.</p>
<h4>Tanpa pengumpulan data</h4><p>Zavro tidak mengumpulkan data penggunaan dan tidak menyimpan rekaman.</p>
<h4>Penyimpanan lokal</h4><p>Buku alamat dan file yang diterima tetap berada di perangkat Anda.</p>`;

const MS_CONTROLS = `
<h4>Mod sentuh dan gerak isyarat</h4>
<ul><li>Satu jari menggerakkan penuding; ketik untuk klik; tekan lama untuk klik kanan.</li>
<li>Dua jari untuk menatal; cubit untuk mengezum paparan.</li></ul>
<h4>Papan kekunci maya</h4><p>Buka papan kekunci dari bar alat sesi untuk menaip pada telefon dan tablet.</p>
<h4>Penuding tetikus</h4><p>Klik pada gambar menangkap penuding untuk sesi; tekan <code>Esc</code> untuk melepaskannya.</p>
<h4>Sambungan selamat dan kata laluan tetap</h4><p>Sambungan disulitkan hujung ke hujung. Pengawal hanya boleh mencapai hos ini dengan kata laluan tetap yang anda tetapkan dalam panel hos.</p>
<h4>Tetapan sambungan</h4><p>Kualiti pintar memilih kadar bingkai dan kadar bit mengikut rangkaian yang diukur; simulator membolehkan anda menguji keadaan lain.</p>
<h4>Dail kawalan terapung</h4><p>Seret dail untuk mengalihkannya; ketik untuk membuka alat sesi.</p>
<h4>Pemindahan fail</h4><p>Lepaskan fail pada sesi atau pilih fail untuk dihantar. Fail yang diterima oleh hos disimpan dalam <code>Downloads/Zavro-transfers</code>.</p>
<h4>Buku alamat dan kata laluan tersimpan</h4><p>Peranti yang anda sambungkan hanya disimpan dalam buku alamat peranti ini; kata laluan tersimpan kekal disulitkan pada peranti ini.</p>`;

const MS_PRIVACY = `
<h4>Penghantaran rakan ke rakan secara terus</h4><p>Skrin, bunyi, input dan fail bergerak terus antara kedua-dua peranti apabila rangkaian membenarkan; geganti, jika perlu, hanya memajukan data yang disulitkan.</p>
<h4>Kebenaran sistem</h4><p>Rakaman skrin menangkap skrin yang anda kongsi; kebolehcapaian melaksanakan input papan kekunci dan tetikus daripada pengawal.</p>
<h4>Tiada pengumpulan data</h4><p>Zavro tidak mengumpul data penggunaan dan tidak menyimpan rakaman.</p>
<h4>Storan setempat</h4><p>Buku alamat dan fail yang diterima kekal pada peranti anda.</p>`;

const RU_CONTROLS = `
<h4>Сенсорные режимы и жесты</h4>
<ul><li>Один палец перемещает указатель; касание — щелчок; долгое нажатие — щелчок правой кнопкой.</li>
<li>Два пальца прокручивают; сведение и разведение пальцев масштабирует изображение.</li></ul>
<h4>Виртуальная клавиатура</h4><p>На телефоне и планшете откройте клавиатуру с панели сеанса, чтобы вводить текст.</p>
<h4>Указатель мыши</h4><p>Щелчок по изображению захватывает указатель для сеанса; нажмите <code>Esc</code>, чтобы освободить его.</p>
<h4>Защищённое соединение и постоянный пароль</h4><p>Соединения зашифрованы сквозным шифрованием. Управляющее устройство подключается к этому хосту только с постоянным паролем, заданным вами на панели хоста.</p>
<h4>Настройки соединения</h4><p>Умное качество подбирает частоту кадров и битрейт по измеренной сети; симулятор позволяет проверить другие условия.</p>
<h4>Плавающий диск управления</h4><p>Перетащите диск, чтобы переместить его; коснитесь его, чтобы открыть инструменты сеанса.</p>
<h4>Передача файлов</h4><p>Перетащите файлы на окно сеанса или выберите их для отправки. Полученные хостом файлы сохраняются в <code>Downloads/Zavro-transfers</code>.</p>
<h4>Адресная книга и сохранённые пароли</h4><p>Устройства, к которым вы подключались, хранятся только в адресной книге этого устройства; сохранённые пароли хранятся на нём в зашифрованном виде.</p>`;

const RU_PRIVACY = `
<h4>Прямая передача между устройствами</h4><p>Если сеть позволяет, изображение, звук, ввод и файлы идут напрямую между двумя устройствами; ретранслятор, когда он нужен, лишь пересылает зашифрованные данные.</p>
<h4>Системные разрешения</h4><p>Запись экрана нужна для захвата экрана, которым вы делитесь; универсальный доступ — для ввода с клавиатуры и мыши управляющего устройства.</p>
<h4>Никакого сбора данных</h4><p>Zavro не собирает данные об использовании и не хранит записей.</p>
<h4>Локальное хранение</h4><p>Адресная книга и полученные файлы остаются на ваших устройствах.</p>`;

const ES_CONTROLS = `
<h4>Modos táctiles y gestos</h4>
<ul><li>Un dedo mueve el puntero; un toque hace clic; una pulsación larga hace clic derecho.</li>
<li>Dos dedos desplazan; pellizca para ampliar o reducir la vista.</li></ul>
<h4>Teclado virtual</h4><p>Abre el teclado desde la barra de la sesión para escribir en teléfonos y tabletas.</p>
<h4>Puntero del ratón</h4><p>Un clic en la imagen captura el puntero para la sesión; pulsa <code>Esc</code> para liberarlo.</p>
<h4>Conexión segura y contraseña fija</h4><p>Las conexiones están cifradas de extremo a extremo. Un dispositivo de control solo llega a este anfitrión con la contraseña fija que defines en el panel del anfitrión.</p>
<h4>Ajustes de conexión</h4><p>La calidad inteligente elige la tasa de fotogramas y de bits según la red medida; el simulador permite probar otras condiciones.</p>
<h4>Dial de control flotante</h4><p>Arrastra el dial para moverlo; tócalo para abrir las herramientas de la sesión.</p>
<h4>Transferencia de archivos</h4><p>Suelta archivos sobre la sesión o elígelos para enviarlos. Los archivos que recibe el anfitrión se guardan en <code>Downloads/Zavro-transfers</code>.</p>
<h4>Libreta de direcciones y contraseñas guardadas</h4><p>Los dispositivos a los que te conectas se guardan solo en la libreta de direcciones de este dispositivo; las contraseñas guardadas permanecen cifradas en él.</p>`;

const ES_PRIVACY = `
<h4>Transmisión directa entre pares</h4><p>La pantalla, el sonido, la entrada y los archivos viajan directamente entre los dos dispositivos cuando la red lo permite; si hace falta una retransmisión, solo reenvía datos cifrados.</p>
<h4>Permisos del sistema</h4><p>La grabación de pantalla captura la pantalla que compartes; la accesibilidad aplica el teclado y el ratón del dispositivo de control.</p>
<h4>Sin recopilación de datos</h4><p>Zavro no recopila datos de uso ni guarda grabaciones.</p>
<h4>Almacenamiento local</h4><p>La libreta de direcciones y los archivos recibidos permanecen en tus dispositivos.</p>`;

export const HELP = {
  'zh-TW': { tabs: { controls: '操作指南', privacy: '隱私政策' }, controls: ZH_TW_CONTROLS, privacy: ZH_TW_PRIVACY },
  'zh-CN': { tabs: { controls: '操作指南', privacy: '隐私政策' }, controls: ZH_CN_CONTROLS, privacy: ZH_CN_PRIVACY },
  en: { tabs: { controls: 'Controls', privacy: 'Privacy' }, controls: EN_CONTROLS, privacy: EN_PRIVACY },
  ja: { tabs: { controls: '操作ガイド', privacy: 'プライバシー' }, controls: JA_CONTROLS, privacy: JA_PRIVACY },
  ko: { tabs: { controls: '조작 가이드', privacy: '개인정보' }, controls: KO_CONTROLS, privacy: KO_PRIVACY },
  de: { tabs: { controls: 'Anleitung', privacy: 'Datenschutz' }, controls: DE_CONTROLS, privacy: DE_PRIVACY },
  th: { tabs: { controls: 'วิธีใช้งาน', privacy: 'ความเป็นส่วนตัว' }, controls: TH_CONTROLS, privacy: TH_PRIVACY },
  id: { tabs: { controls: 'Panduan', privacy: 'Privasi' }, controls: ID_CONTROLS, privacy: ID_PRIVACY },
  ms: { tabs: { controls: 'Panduan', privacy: 'Privasi' }, controls: MS_CONTROLS, privacy: MS_PRIVACY },
  ru: { tabs: { controls: 'Инструкция', privacy: 'Приватность' }, controls: RU_CONTROLS, privacy: RU_PRIVACY },
  es: { tabs: { controls: 'Guía', privacy: 'Privacidad' }, controls: ES_CONTROLS, privacy: ES_PRIVACY },
};

export function helpFor(lang, tab) {
  const own = HELP[lang] ?? HELP.en;
  return { tabName: (own.tabs ?? HELP.en.tabs)[tab], body: own[tab] ?? HELP.en[tab] };
}
