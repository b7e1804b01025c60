<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en" sourcelanguage="ja_JP">
<context>
    <name>AboutDialog</name>
    <message>
        <source>Vornelについて</source>
        <translation>About Vornel</translation>
    </message>
    <message>
        <source>Vornel</source>
        <translation>Vornel</translation>
    </message>
    <message>
        <source>バージョン %1</source>
        <translation>Version %1</translation>
    </message>
    <message>
        <source>閉じる</source>
        <translation>Close</translation>
    </message>
</context>
<context>
    <name>CConnectionsDlg</name>
    <message>
        <source>Num.</source>
        <translation>Num.</translation>
    </message>
    <message>
        <source>Name</source>
        <translation>Name</translation>
    </message>
    <message>
        <source>From</source>
        <translation>From</translation>
    </message>
    <message>
        <source>To</source>
        <translation>To</translation>
    </message>
    <message>
        <source>Type</source>
        <translation>Type</translation>
    </message>
    <message>
        <source>接続状況</source>
        <translation>Connection Status</translation>
    </message>
    <message>
        <source>強制切断</source>
        <translation>Disconnect</translation>
    </message>
    <message>
        <source>閉じる</source>
        <translation>Close</translation>
    </message>
    <message>
        <source>FTP Proxy</source>
        <translation>FTP Proxy</translation>
    </message>
    <message>
        <source>Tunnel</source>
        <translation>Tunnel</translation>
    </message>
    <message>
        <source>Bytes from client</source>
        <translation>Bytes from client</translation>
    </message>
    <message>
        <source>Bytes to client</source>
        <translation>Bytes to client</translation>
    </message>
    <message>
        <source>Duration</source>
        <translation>Duration</translation>
    </message>
</context>
<context>
    <name>GeneralSettingsDialog</name>
    <message>
        <source>PEM file (*.pem)</source>
        <translation>PEM file (*.pem)</translation>
    </message>
    <message>
        <source>LOG file (*.log)</source>
        <translation>LOG file (*.log)</translation>
    </message>
    <message>
        <source>All files (*.*)</source>
        <translation>All files (*.*)</translation>
    </message>
    <message>
        <source>一般設定</source>
        <translation>General Settings</translation>
    </message>
    <message>
        <source>起動時にタスクトレイに入れる</source>
        <translation>Hide in the system tray at start-up</translation>
    </message>
    <message>
        <source>タスクトレイアイコンを隠す</source>
        <translation>Hide the tray icon</translation>
    </message>
    <message>
        <source>サーバ-証明書ファイル :</source>
        <translation>Server certificate file:</translation>
    </message>
    <message>
        <source>参照</source>
        <translation>Browse...</translation>
    </message>
    <message>
        <source>ログファイル （ログを保存する場合）:</source>
        <translation>Log file (to keep the log):</translation>
    </message>
    <message>
        <source>表示言語 :</source>
        <translation>Language:</translation>
    </message>
    <message>
        <source>日本語</source>
        <translation>日本語 (Japanese)</translation>
    </message>
    <message>
        <source>English</source>
        <translation>English</translation>
    </message>
    <message>
        <source>システムの言語に合わせる</source>
        <translation>The system&apos;s language</translation>
    </message>
    <message>
        <source>決定</source>
        <translation>OK</translation>
    </message>
    <message>
        <source>キャンセル</source>
        <translation>Cancel</translation>
    </message>
</context>
<context>
    <name>MainWindow</name>
    <message>
        <source>停止</source>
        <translation>Stop</translation>
    </message>
    <message>
        <source>&amp;Stop</source>
        <translation>&amp;Stop</translation>
    </message>
    <message>
        <source>&amp;Start</source>
        <translation>&amp;Start</translation>
    </message>
    <message>
        <source>一般設定</source>
        <translation>General Settings</translation>
    </message>
    <message>
        <source>サービス設定</source>
        <translation>Service Settings</translation>
    </message>
    <message>
        <source>接続状況</source>
        <translation>Connection Status</translation>
    </message>
    <message>
        <source>一時停止</source>
        <translation>Pause</translation>
    </message>
    <message>
        <source>ログ消去</source>
        <translation>Clear Log</translation>
    </message>
    <message>
        <source>終了</source>
        <translation>Exit</translation>
    </message>
    <message>
        <source>Vornelについて</source>
        <translation>About Vornel</translation>
    </message>
</context>
<context>
    <name>ServicesDialog</name>
    <message>
        <source>SSL Tunnel</source>
        <translation>SSL Tunnel</translation>
    </message>
    <message>
        <source>FTP Proxy</source>
        <translation>FTP Proxy</translation>
    </message>
    <message>
        <source>AUTH TLS</source>
        <translation>AUTH TLS</translation>
    </message>
    <message>
        <source>FTPS</source>
        <translation>FTPS</translation>
    </message>
    <message>
        <source>サービス設定</source>
        <translation>Service Settings</translation>
    </message>
    <message>
        <source>設定の名前</source>
        <translation>Name</translation>
    </message>
    <message>
        <source>設定を有効にする</source>
        <translation>Enable this service</translation>
    </message>
    <message>
        <source>サービスの種類</source>
        <translation>Service type</translation>
    </message>
    <message>
        <source>ローカルホスト</source>
        <translation>Local host</translation>
    </message>
    <message>
        <source>ローカルポート</source>
        <translation>Local port</translation>
    </message>
    <message>
        <source>接続先ホスト</source>
        <translation>Destination host</translation>
    </message>
    <message>
        <source>接続先ポート</source>
        <translation>Destination port</translation>
    </message>
    <message>
        <source>FTPサーバーの種類</source>
        <translation>FTP server type</translation>
    </message>
    <message>
        <source>不安定なサーバーには接続しない</source>
        <translation>Refuse servers that cannot switch to SSL</translation>
    </message>
    <message>
        <source>データ接続を中継してSSLで保護する</source>
        <translation>Relay data connections and protect them with SSL</translation>
    </message>
    <message>
        <source>SSLを使用してサーバーに接続する</source>
        <translation>Connect to the server using SSL</translation>
    </message>
    <message>
        <source>SSLを使用して待ち受ける</source>
        <translation>Listen using SSL</translation>
    </message>
    <message>
        <source>決定</source>
        <translation>OK</translation>
    </message>
    <message>
        <source>キャンセル</source>
        <translation>Cancel</translation>
    </message>
    <message>
        <source>追加</source>
        <translation>Add</translation>
    </message>
    <message>
        <source>削除</source>
        <translation>Delete</translation>
    </message>
    <message>
        <source>サーバーの証明書を検証する</source>
        <translation>Verify the server&apos;s certificate</translation>
    </message>
    <message>
        <source>CA証明書（ファイルまたはフォルダ）</source>
        <translation>CA certificates (file or folder)</translation>
    </message>
    <message>
        <source>証明書で確認するホスト名</source>
        <translation>Name to verify</translation>
    </message>
    <message>
        <source>このサービスの証明書ファイル</source>
        <translation>Certificate file of this service</translation>
    </message>
    <message>
        <source>クライアント証明書のCA</source>
        <translation>CA of client certificates</translation>
    </message>
    <message>
        <source>接続を許可するFTPサーバー</source>
        <translation>Allowed FTP servers</translation>
    </message>
</context>
</TS>
