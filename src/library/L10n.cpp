/*
 * Holds every user-visible text of the program in English, Japanese and German, and picks which of
 * the three to show. A compile-time array of rows is turned into a hash the first time any text is
 * looked up. The hash maps each key to its three decoded strings, and a list beside it keeps the
 * keys in array order. L10n::text returns the column for an explicit language or, when none is
 * passed, for the language AppLanguageInfo::current resolves from the stored setting and the
 * system's preferred UI languages. L10n::forCount and L10n::counted build on text to choose a
 * '.one' singular row when the count is exactly one and to put the number in front.
 * AppLanguageInfo also converts each language to and from its stored short code, a locale name and
 * a menu label.
 */
#include "library/L10n.h"

#include <QHash>
#include <QLocale>
#include <QSettings>
#include <QtGlobal>

namespace {

// One compile-time row of the text table: a dotted key and its text in each of the three
// languages. Every member points at a string literal with static storage, so the array needs no
// construction when the program starts. Rows stay as UTF-8 bytes until table() decodes them into
// QStrings. A key ending in '.one' is the singular form of the same key without that suffix, and
// only L10n::forCount ever picks it.
struct Row {
    // Lookup key; it must be unique across kRows, because table() ends the process on a repeat and
    // passes this C string to qFatal to name the culprit.
    const char *key;
    // English text; L10n::text also returns this column for a language value that matches none of
    // its switch cases.
    const char *en;
    // Japanese text; it holds non-ASCII bytes, which is why every column is decoded with
    // QString::fromUtf8 rather than treated as Latin-1.
    const char *ja;
    // German text; like the other columns it may be written as several adjacent literals, which
    // the compiler joins into one string before the row is stored.
    const char *de;
};

// Order matters only for allKeys(); lookups go through the hash.
// Words naming the other platform's products are already replaced by what runs here.
constexpr Row kRows[] = {
    // scope
    {"scope.users", "Users (/home)", "ユーザー (/home)", "Benutzer (/home)"},
    {"scope.users.sub", "/home (Current & Shared)", "/home (現在と共有)", "/home (Aktuell & Geteilt)"},
    {"scope.allmac", "Entire Computer", "コンピュータ全体", "Gesamter Computer"},
    {"scope.allmac.sub", "/home & External Drives", "/home、外部ドライブ", "/home & Externe Laufwerke"},

    // sidebar
    {"sidebar.sources", "SOURCES", "ソース", "QUELLEN"},
    {"sidebar.views", "SMART VIEWS", "スマート表示", "INTELLIGENTE ANSICHTEN"},
    {"sidebar.formats", "FORMATS", "フォーマット", "FORMATE"},
    {"sidebar.tools", "TOOLS", "ツール", "WERKZEUGE"},
    {"sidebar.addFolder", "Add Folder…", "フォルダを追加…", "Ordner hinzufügen…"},
    {"sidebar.photosLibrary", "Photos Library", "写真ライブラリ", "Fotos-Mediathek"},
    {"sidebar.photosLibrary.help", "Include original videos inside Photos Library", "写真ライブラリ内のオリジナル動画を含める",
     "Originalvideos aus der Fotos-Mediathek einbeziehen"},
    {"sidebar.refreshSources", "Refresh mounted drives & sources", "接続ドライブとソースを更新",
     "Laufwerke & Quellen aktualisieren"},
    {"sidebar.fullDiskAccess", "Folder Permissions Settings", "フォルダのアクセス権設定", "Ordnerberechtigungen"},
    {"sidebar.duplicates", "Duplicate Videos", "重複動画を検出", "Doppelte Videos"},
    {"sidebar.compress", "Batch Compressor", "一括動画圧縮", "Stapel-Komprimierung"},
    {"sidebar.insights", "Storage Insights", "ストレージ分析", "Speicheranalyse"},
    {"sidebar.settings", "Settings…", "設定…", "Einstellungen…"},
    {"sidebar.rescanTooltip", "Rescan active source (Ctrl+R)", "現在のソースを再スキャン (Ctrl+R)",
     "Aktive Quelle neu scannen (Ctrl+R)"},
    {"sidebar.sourcesRefreshed", "Sources updated", "ソースを更新しました", "Quellen aktualisiert"},

    // filter
    {"filter.all", "All Videos", "すべての動画", "Alle Videos"},
    {"filter.recent", "Last 30 Days", "過去30日間", "Letzte 30 Tage"},
    {"filter.large", "Large Files (≥ 250 MB)", "大容量 (250 MB以上)", "Große Dateien (≥ 250 MB)"},
    {"filter.native", "MP4 / MOV / M4V", "MP4 / MOV / M4V", "MP4 / MOV / M4V"},
    {"filter.other", "MKV / WEBM / Other", "MKV / WEBM / その他", "MKV / WEBM / Sonstige"},

    // sort
    {"sort.name", "Name (A–Z)", "名前順 (A–Z)", "Name (A–Z)"},
    {"sort.size", "Size (Largest)", "サイズ順 (大→小)", "Größe (Größte zuerst)"},
    {"sort.date", "Date (Newest)", "日付順 (新しい順)", "Datum (Neueste)"},
    {"sort.format", "Format", "フォーマット順", "Format"},
    {"sort.short.name", "Name", "名前", "Name"},
    {"sort.short.size", "Size", "サイズ", "Größe"},
    {"sort.short.date", "Date", "日付", "Datum"},
    {"sort.short.format", "Format", "形式", "Format"},

    // toolbar
    {"toolbar.rescan", "Rescan", "再スキャン", "Neu scannen"},
    {"toolbar.searchPlaceholder", "Search videos, folders, or extensions…", "動画、フォルダ、拡張子を検索…",
     "Videos, Ordner oder Endungen suchen…"},
    {"toolbar.aiPlaceholder", "Describe a scene or on-screen text (e.g. \"kids playing\", \"beach\")…",
     "シーンや画面内テキストを検索 (例：「海」「遊んでいる子供」)…",
     "Szene oder Text im Video suchen (z. B. „Strand“, „spielende Kinder“)…"},
    {"toolbar.visualSearch", "Visual Search", "ビジュアル検索", "Visuelle Suche"},
    {"toolbar.visualSearchOn", "Visual Search On", "ビジュアル検索オン", "Visuelle Suche an"},
    {"toolbar.compactOn", "Compact empty folders: ON", "空フォルダをまとめる: オン", "Leere Ordner zusammenfassen: AN"},
    {"toolbar.compactOff", "Compact empty folders: OFF", "空フォルダをまとめる: オフ", "Leere Ordner zusammenfassen: AUS"},
    {"toolbar.expandAll", "Expand All Folders", "すべて展開", "Alle Ordner aufklappen"},
    {"toolbar.collapseAll", "Collapse All Folders", "すべて折りたたむ", "Alle Ordner zuklappen"},
    {"toolbar.theme", "Appearance", "外観", "Erscheinungsbild"},
    {"toolbar.inspector", "Toggle Preview Panel", "プレビューパネルの表示切替", "Vorschaubereich ein-/ausblenden"},
    {"toolbar.scanning", "Scanning folders…", "フォルダをスキャン中…", "Ordner werden gescannt…"},
    {"toolbar.stop", "Stop", "停止", "Stopp"},
    {"toolbar.cancel", "Cancel", "キャンセル", "Abbrechen"},
    {"toolbar.videos", "videos", "本", "Videos"},
    // Shown after a count of one; the Japanese rows are the same as the plural ones.
    {"toolbar.videos.one", "video", "本", "Video"},
    {"toolbar.matches", "matches", "件一致", "Treffer"},
    {"toolbar.matches.one", "match", "件一致", "Treffer"},
    {"toolbar.results", "results", "件", "Ergebnisse"},
    {"toolbar.results.one", "result", "件", "Ergebnis"},
    // Beside the count when a scan was stopped before it ended.
    {"toolbar.partial", "list incomplete: scan stopped", "一覧は不完全 (スキャン停止)",
     "Liste unvollständig: Scan angehalten"},
    {"toolbar.examples", "Examples:", "例:", "Beispiele:"},
    {"toolbar.clearFilters", "Clear Filters", "フィルタをクリア", "Filter zurücksetzen"},
    {"toolbar.noVideos", "No Videos Found", "動画が見つかりません", "Keine Videos gefunden"},
    {"toolbar.noVideos.appStore", "Choose a Folder to Begin", "フォルダを選択して開始", "Wähle einen Ordner, um zu beginnen"},
    {"toolbar.noMatches", "No Matching Videos", "一致する動画はありません", "Keine passenden Videos"},
    {"toolbar.scanningEmptySub", "Building your video folder tree…", "動画フォルダツリーを作成中…",
     "Dein Videoordnerbaum wird erstellt…"},
    {"toolbar.loadingLibrary", "Loading library…", "ライブラリを読み込み中…", "Mediathek wird geladen…"},
    {"toolbar.loadingLibrarySub", "Reading the videos found last time…", "前回見つかった動画を読み込んでいます…",
     "Die zuletzt gefundenen Videos werden gelesen…"},
    {"toolbar.noFilterMatchSub", "Try adjusting your search query or filters.", "検索語やフィルタを変更してみてください。",
     "Passe Suchbegriff oder Filter an."},
    {"toolbar.noVideosSub", "Choose a folder or grant folder permissions to scan protected folders.",
     "フォルダを選択するか、フォルダのアクセス権を許可して保護されたフォルダをスキャンします。",
     "Wähle einen Ordner oder erteile Ordnerberechtigungen, um geschützte Ordner zu scannen."},
    {"toolbar.noVideosSub.appStore", "Add a folder to scan the videos inside it.",
     "フォルダを追加すると、その中の動画をスキャンします。",
     "Füge einen Ordner hinzu, um die Videos darin zu scannen."},

    // ai
    {"ai.title", "Visual Search", "ビジュアル検索", "Visuelle Suche"},
    {"ai.onDevice", "On-Device", "ローカル実行", "Lokal"},
    {"ai.ready", "Ready", "準備完了", "Bereit"},
    {"ai.downloadPrompt", "Download Apple MobileCLIP-S2 (~398 MB) once for private on-device scene search.",
     "ローカルのシーン検索のため Apple MobileCLIP-S2 (約398 MB) を一度ダウンロードします。",
     "Lade Apple MobileCLIP-S2 (~398 MB) einmalig für lokale Szenensuche."},
    {"ai.downloadBtn", "Download Model (~398 MB)", "モデルをダウンロード (約398 MB)", "Modell laden (~398 MB)"},
    // The download fetches only the models that are missing; the card names them with their size.
    {"ai.downloadPromptBoth",
     "Download the scene model MobileCLIP-S2 (~398 MB) and the speech model Whisper base (~290 MB) once for private "
     "on-device search.",
     "ローカルの検索のため、シーンモデル MobileCLIP-S2 (約398 MB) と音声モデル Whisper base (約290 MB) を一度ダウンロードします。",
     "Lade das Szenenmodell MobileCLIP-S2 (~398 MB) und das Sprachmodell Whisper base (~290 MB) einmalig für die "
     "lokale Suche."},
    {"ai.downloadBtnBoth", "Download Models (~688 MB)", "モデルをダウンロード (約688 MB)", "Modelle laden (~688 MB)"},
    {"ai.downloadPromptSpeech", "Download the speech model Whisper base (~290 MB) once for private on-device transcripts.",
     "ローカルの文字起こしのため、音声モデル Whisper base (約290 MB) を一度ダウンロードします。",
     "Lade das Sprachmodell Whisper base (~290 MB) einmalig für lokale Transkripte."},
    {"ai.downloadBtnSpeech", "Download Speech Model (~290 MB)", "音声モデルをダウンロード (約290 MB)",
     "Sprachmodell laden (~290 MB)"},
    {"ai.stageConnecting", "Connecting…", "接続中…", "Verbinde…"},
    {"ai.stageCompiling", "Preparing the model for libtorch…", "libtorch 用にモデルを準備中…",
     "Modell wird für libtorch vorbereitet…"},
    {"ai.modelReady", "MobileCLIP-S2 ready", "MobileCLIP-S2 の準備ができました", "MobileCLIP-S2 bereit"},
    {"ai.modelRemoved", "MobileCLIP-S2 removed", "MobileCLIP-S2 を削除しました", "MobileCLIP-S2 entfernt"},
    {"ai.speechModelReady", "Whisper base ready", "Whisper base の準備ができました", "Whisper base bereit"},
    {"ai.modelsReady", "MobileCLIP-S2 and Whisper base ready", "MobileCLIP-S2 と Whisper base の準備ができました",
     "MobileCLIP-S2 und Whisper base bereit"},
    {"ai.speechModelRemoved", "Whisper base removed", "Whisper base を削除しました", "Whisper base entfernt"},
    {"ai.modelsRemoved", "MobileCLIP-S2 and Whisper base removed", "MobileCLIP-S2 と Whisper base を削除しました",
     "MobileCLIP-S2 und Whisper base entfernt"},
    {"ai.removeConfirmTitle", "Remove the downloaded models?", "ダウンロードしたモデルを削除しますか？",
     "Heruntergeladene Modelle entfernen?"},
    {"ai.removeConfirmNote", "Searching by scene and transcribing with them need a new download afterwards.",
     "削除後にシーン検索やこれらのモデルでの文字起こしを行うには、再ダウンロードが必要です。",
     "Für die Szenensuche und Transkripte mit ihnen ist danach ein neuer Download nötig."},
    {"ai.removeConfirmButton", "Remove", "削除", "Entfernen"},
    // The visual-search banner names what the search finds, not the libraries behind it.
    {"ai.engineText", "On-screen text search", "画面内テキストの検索", "Suche nach Text im Bild"},
    {"ai.engineScenes", "Scene and on-screen text search", "シーンと画面内テキストの検索",
     "Suche nach Szenen und Text im Bild"},
    {"ai.downloadShort", "Download Model", "モデルをダウンロード", "Modell laden"},
    {"ai.downloadShortBoth", "Download Models", "モデルをダウンロード", "Modelle laden"},
    {"ai.indexNow", "Index Videos", "インデックス作成", "Indizieren"},
    {"ai.upToDate", "Up to Date", "最新", "Aktuell"},
    {"ai.indexing", "Indexing:", "インデックス作成中:", "Indizierung:"},
    {"ai.indexed", "indexed", "件インデックス済み", "indiziert"},
    {"ai.skipped", "skipped (unreadable)", "スキップ (読取不可)", "übersprungen (nicht lesbar)"},
    {"ai.modelDamaged", "The scene model is damaged and indexing stopped. Remove the model and download it again.",
     "シーンモデルが破損しているため、インデックス作成を停止しました。モデルを削除して再ダウンロードしてください。",
     "Das Szenenmodell ist beschädigt, die Indizierung wurde angehalten. Entfernen Sie das Modell und laden Sie es neu."},
    // the model download's failures
    {"ai.downloadFailed", "Download failed: ", "ダウンロードに失敗しました: ", "Download fehlgeschlagen: "},
    {"ai.serverAnswer", "Server answer:", "サーバーの応答:", "Antwort des Servers:"},
    {"ai.gzipStart", "The vocabulary could not be unpacked: zlib did not start.",
     "語彙を展開できませんでした: zlib を開始できません。", "Das Vokabular ließ sich nicht entpacken: zlib startet nicht."},
    {"ai.gzipDamaged", "The vocabulary file is damaged and could not be unpacked",
     "語彙ファイルが破損しているため展開できませんでした", "Die Vokabulardatei ist beschädigt und ließ sich nicht entpacken"},
    {"ai.retry", "Retry Download", "ダウンロードを再試行", "Erneut laden"},
    {"ai.removeModel", "Remove downloaded model", "モデルを削除して空き容量を確保", "Modell entfernen"},
    {"ai.removeModels", "Remove downloaded models", "モデルを削除して空き容量を確保", "Modelle entfernen"},
    {"ai.textMatch", "Text match", "テキスト一致", "Texttreffer"},
    {"ai.matchedMoments", "Matched Moments", "一致したシーン", "Passende Momente"},
    {"ai.jumpToMoment", "Jump to matched moment", "一致したシーンへ移動", "Zum passenden Moment springen"},
    {"ai.bannerReady", "videos ready for offline search", "本の動画をオフライン検索できます",
     "Videos bereit für die Offline-Suche"},
    {"ai.bannerReady.one", "video ready for offline search", "本の動画をオフライン検索できます",
     "Video bereit für die Offline-Suche"},
    {"ai.bannerNeedModel", "Download Apple MobileCLIP-S2 (~398 MB) for semantic visual search",
     "意味で探すビジュアル検索のため Apple MobileCLIP-S2 (約398 MB) をダウンロード",
     "Lade Apple MobileCLIP-S2 (~398 MB) für die semantische visuelle Suche"},
    {"ai.bannerNeedModels",
     "Download Apple MobileCLIP-S2 (~398 MB) and the speech model Whisper base (~290 MB) for semantic visual search",
     "意味で探すビジュアル検索のため Apple MobileCLIP-S2 (約398 MB) と音声モデル Whisper base (約290 MB) をダウンロード",
     "Lade Apple MobileCLIP-S2 (~398 MB) und das Sprachmodell Whisper base (~290 MB) für die semantische visuelle Suche"},
    {"ai.translationPack", "Download Apple Translation Pack", "Apple 翻訳パックをダウンロード",
     "Apple-Übersetzungspaket laden"},

    // inspector
    {"inspector.title", "Preview & Info", "プレビューと情報", "Vorschau & Info"},
    {"inspector.theater", "Wide Player", "ワイドプレーヤー", "Breiter Player"},
    {"inspector.fullscreen", "Full Screen (F)", "フルスクリーン (F)", "Vollbild (F)"},
    {"inspector.exitFullscreen", "Exit Full Screen", "フルスクリーンを終了", "Vollbild beenden"},
    {"inspector.openExternal", "Open in Default App (Ctrl+O)", "デフォルトアプリで開く (Ctrl+O)",
     "In Standard-App öffnen (Ctrl+O)"},
    {"inspector.closePanel", "Close Preview Panel", "プレビューパネルを閉じる", "Vorschaubereich schließen"},
    {"inspector.trimMerge", "Trim & Merge Clips", "トリミング・結合", "Zuschneiden & Zusammenfügen"},
    {"inspector.move", "Move", "移動", "Verschieben"},
    {"inspector.trash", "Trash", "ゴミ箱", "Papierkorb"},
    {"inspector.revealFinder", "Show in File Manager", "ファイルマネージャで表示", "Im Dateimanager zeigen"},
    {"inspector.noSelection", "No Video Selected", "動画が選択されていません", "Kein Video ausgewählt"},
    {"inspector.noSelectionSub", "Select a video from the tree to watch, trim, move, or delete.",
     "ツリーから動画を選択すると、再生・トリミング・移動・削除ができます。",
     "Wähle ein Video im Baum, um es anzusehen, zuzuschneiden, zu verschieben oder zu löschen."},
    {"inspector.fullscreenActive", "Playing in Full Screen", "フルスクリーンで再生中", "Wiedergabe im Vollbild"},
    {"inspector.aiInsights", "Visual & Text Index", "ビジュアル・テキストインデックス", "Bild- & Textindex"},

    // meta
    {"meta.size", "File Size", "ファイルサイズ", "Dateigröße"},
    {"meta.duration", "Duration", "再生時間", "Dauer"},
    {"meta.resolution", "Resolution", "解像度", "Auflösung"},
    {"meta.fps", "Frame Rate", "フレームレート", "Bildrate"},
    {"meta.codec", "Codec", "コーデック", "Codec"},
    {"meta.player", "Player Engine", "再生エンジン", "Player-Engine"},
    {"meta.modified", "Modified", "更新日", "Geändert"},
    {"meta.created", "Created", "作成日", "Erstellt"},

    // editor
    {"editor.title", "Trim & Merge Segments", "セグメントのトリミング・結合", "Segmente zuschneiden & zusammenfügen"},
    {"editor.split", "Split Here", "ここで分割", "Hier teilen"},
    {"editor.addRange", "Add Range", "範囲を追加", "Bereich hinzufügen"},
    {"editor.removeRange", "Remove Range", "範囲を削除", "Bereich entfernen"},
    {"editor.reset", "Reset", "リセット", "Zurücksetzen"},
    {"editor.previewKept", "Preview kept ranges only", "残す範囲のみプレビュー", "Nur behaltene Bereiche abspielen"},
    {"editor.segmentsHeader", "SEGMENTS TO MERGE", "結合するセグメント", "ZU VERBINDENDE SEGMENTE"},
    {"editor.hint", "Tip: Split before & after unwanted sections, then remove the middle segment.",
     "ヒント：不要な部分の前後で分割し、間のセグメントを削除します。",
     "Tipp: Vor und nach unerwünschten Abschnitten teilen, dann das mittlere Segment entfernen."},
    {"editor.quality", "Quality & Size", "画質とサイズ", "Qualität & Größe"},
    {"editor.saveMode", "Output", "出力", "Ausgabe"},
    {"editor.preset.passthrough", "Original Quality (Fast / Lossless)", "元の画質 (高速 / 無劣化)",
     "Originalqualität (Schnell / Verlustfrei)"},
    {"editor.preset.passthroughEncode", "Original Quality (Re-encoded, High Quality)", "元の画質 (高画質で再エンコード)",
     "Originalqualität (Neu codiert, hohe Qualität)"},
    {"editor.preset.hevc", "HEVC H.265 (Smaller Size)", "HEVC H.265 (小さいサイズ)", "HEVC H.265 (Kleinere Datei)"},
    {"editor.preset.h264", "1080p H.264 (Universal)", "1080p H.264 (互換性重視)", "1080p H.264 (Universell)"},
    {"editor.save.new", "Save as New File", "新しいファイルとして保存", "Als neue Datei speichern"},
    {"editor.save.replace", "Replace Original (Move old to Trash)", "元のファイルを置き換え (旧ファイルはゴミ箱へ)",
     "Original ersetzen (Alte Datei in den Papierkorb)"},
    {"editor.mergeExport", "Merge & Export", "結合して書き出し", "Zusammenfügen & Exportieren"},
    {"editor.trimExport", "Trim & Export", "トリミングして書き出し", "Zuschneiden & Exportieren"},
    {"editor.play", "Play", "再生", "Abspielen"},
    {"editor.pause", "Pause", "一時停止", "Pause"},
    {"editor.saved", "smaller", "縮小", "kleiner"},

    // dup
    {"dup.title", "Duplicate Video Finder", "重複動画の検出", "Doppelte Videos finden"},
    {"dup.subtitle", "Exact byte-for-byte SHA-256 verification — zero false positives.",
     "SHA-256 によるバイト単位の完全一致確認 — 誤検出ゼロ。",
     "Exakte byteweise SHA-256-Prüfung — keine Fehltreffer."},
    {"dup.subtitleSimilar", "Videos that look alike, compared on-device scene by scene — not exact copies.",
     "シーンごとにローカルで比較した、見た目が似た動画 — 完全なコピーではありません。",
     "Ähnlich aussehende Videos, lokal Szene für Szene verglichen — keine exakten Kopien."},
    {"dup.scan", "Scan for Duplicates", "重複をスキャン", "Nach Duplikaten suchen"},
    {"dup.scanning", "Comparing file sizes & SHA-256 checksums…", "ファイルサイズと SHA-256 チェックサムを比較中…",
     "Dateigrößen & SHA-256-Prüfsummen werden verglichen…"},
    {"dup.none", "No Duplicate Videos Found", "重複動画は見つかりませんでした", "Keine doppelten Videos gefunden"},
    {"dup.noneSub", "Your current video library has no identical copies.", "現在の動画ライブラリに同一のコピーはありません。",
     "Deine aktuelle Videobibliothek enthält keine identischen Kopien."},
    {"dup.reclaimable", "reclaimable", "解放可能", "freigebbar"},
    {"dup.groups", "duplicate groups", "組の重複", "Duplikatgruppen"},
    {"dup.groups.one", "duplicate group", "組の重複", "Duplikatgruppe"},
    {"dup.autoSelect", "Auto-Select Copies", "コピーを自動選択", "Kopien automatisch auswählen"},
    {"dup.trashSelected", "Move Selected to Trash", "選択項目をゴミ箱に入れる", "Auswahl in den Papierkorb"},
    {"dup.original", "Keep", "保持", "Behalten"},
    {"dup.copy", "Copy", "コピー", "Kopie"},
    {"dup.done", "Close", "閉じる", "Schließen"},
    {"dup.tabExact", "Exact Copies (SHA-256)", "完全一致 (SHA-256)", "Exakte Kopien (SHA-256)"},
    {"dup.tabSimilar", "Similar Videos (AI)", "類似動画 (AI)", "Ähnliche Videos (KI)"},
    {"dup.similarity", "Similarity", "類似度", "Ähnlichkeit"},
    {"dup.needIndex", "Index your videos with Visual Search first to detect visually similar clips.",
     "見た目が似た動画を検出するには、まずビジュアル検索で動画をインデックス化してください。",
     "Indiziere deine Videos zuerst mit der visuellen Suche, um ähnliche Clips zu erkennen."},
    {"dup.similarNone", "No Visually Similar Videos Found", "見た目が似た動画は見つかりませんでした",
     "Keine visuell ähnlichen Videos gefunden"},
    // Shown after a count: files the duplicate scan could not read, copies the Trash refused.
    {"dup.unreadable", "videos could not be read", "本の動画を読み取れませんでした", "Videos konnten nicht gelesen werden"},
    {"dup.unreadable.one", "video could not be read", "本の動画を読み取れませんでした", "Video konnte nicht gelesen werden"},
    {"dup.noneAmongReadable", "No Duplicates Among the Readable Videos", "読み取れた動画に重複はありません",
     "Keine Duplikate unter den lesbaren Videos"},
    {"dup.trashFailed", "videos could not be moved to the Trash", "本の動画をゴミ箱に入れられませんでした",
     "Videos konnten nicht in den Papierkorb gelegt werden"},
    {"dup.trashFailed.one", "video could not be moved to the Trash", "本の動画をゴミ箱に入れられませんでした",
     "Video konnte nicht in den Papierkorb gelegt werden"},

    // move
    {"move.titleSingle", "Move Video", "動画を移動", "Video verschieben"},
    {"move.titleMulti", "Move Videos", "動画を移動", "Videos verschieben"},
    {"move.filter", "Filter folders…", "フォルダを絞り込み…", "Ordner filtern…"},
    {"move.chooseFolder", "Choose Folder…", "フォルダを選択…", "Ordner wählen…"},
    {"move.copying", "Moving to another disk…", "別のディスクへ移動中…", "Wird auf ein anderes Laufwerk verschoben…"},
    {"move.copyBusy", "Wait until the move to another disk has ended", "別のディスクへの移動が終わるまでお待ちください",
     "Warte, bis das Verschieben auf ein anderes Laufwerk beendet ist"},
    {"move.recent", "RECENT DESTINATIONS", "最近の移動先", "LETZTE ZIELE"},
    {"move.treeFolders", "FOLDERS IN TREE", "ツリー内のフォルダ", "ORDNER IM BAUM"},
    // a moved file that took another name because its own was taken in the destination
    {"move.renamedOne", "renamed:", "名前を変更:", "umbenannt:"},
    {"move.renamedMany", "renamed", "本の名前を変更", "umbenannt"},
    {"move.conflictNote", "Existing filenames are automatically renamed safely.",
     "同じ名前のファイルがある場合は、自動的に安全な名前に変更されます。",
     "Vorhandene Dateinamen werden automatisch sicher umbenannt."},

    // ctx
    {"ctx.play", "Play", "再生", "Abspielen"},
    {"ctx.trim", "Trim & Merge Clips…", "トリミング・結合…", "Zuschneiden & Zusammenfügen…"},
    {"ctx.openDefault", "Open in Default App", "デフォルトアプリで開く", "In Standard-App öffnen"},
    {"ctx.reveal", "Show in File Manager", "ファイルマネージャで表示", "Im Dateimanager zeigen"},
    {"ctx.move", "Move to Folder…", "別フォルダへ移動…", "In Ordner verschieben…"},
    {"ctx.copyPath", "Copy Path", "パスをコピー", "Pfad kopieren"},
    {"ctx.trash", "Move to Trash", "ゴミ箱に入れる", "In den Papierkorb"},
    {"ctx.deletePerm", "Delete Permanently…", "完全に削除…", "Endgültig löschen…"},
    {"ctx.expand", "Expand Folder", "フォルダを展開", "Ordner aufklappen"},
    {"ctx.collapse", "Collapse Folder", "フォルダを折りたたむ", "Ordner zuklappen"},
    {"ctx.moveFolderVideos", "Move All Videos in Folder…", "フォルダ内の全動画を移動…", "Alle Videos im Ordner verschieben…"},

    // sel, alert, toast
    {"sel.selected", "selected", "件選択中", "ausgewählt"},
    {"alert.permTitle", "Delete Permanently", "完全に削除", "Endgültig löschen"},
    {"alert.permConfirm", "Delete Permanently", "完全に削除", "Endgültig löschen"},
    {"toast.undo", "Undo", "元に戻す", "Widerrufen"},
    {"toast.undoStopped", "Undo stopped: nothing was put back", "元に戻す操作を停止しました。何も戻されていません",
     "Widerrufen angehalten: Nichts wurde zurückgelegt"},
    {"toast.pathCopied", "Path copied to clipboard", "パスをコピーしました", "Pfad kopiert"},
    {"toast.folderUnreadable", "A folder could not be read", "読み込めないフォルダがあります",
     "Ein Ordner konnte nicht gelesen werden"},
    {"toast.noUnreadableFolders", "Every folder of the last scan could be read", "前回のスキャンではすべてのフォルダを読み込めました",
     "Alle Ordner des letzten Scans konnten gelesen werden"},
    {"error.readOnly", "The file system is read-only", "ファイルシステムは読み取り専用です",
     "Das Dateisystem ist schreibgeschützt"},
    {"error.notAFolder", "This cannot be added as a folder", "これはフォルダとして追加できません",
     "Dies kann nicht als Ordner hinzugefügt werden"},

    // onb
    {"onb.welcome", "Welcome to Lumenkite", "Lumenkite へようこそ", "Willkommen bei Lumenkite"},
    {"onb.subtitle", "Fast, private video management built natively for Linux.",
     "Linux 向けにネイティブ開発された、高速でプライベートな動画管理。",
     "Schnelle, private Videoverwaltung, nativ für Linux entwickelt."},
    {"onb.f1.title", "Organized Folder Tree", "整理されたフォルダツリー", "Übersichtlicher Ordnerbaum"},
    {"onb.f1.desc",
     "Browse every video on your computer grouped by folder with sizes, formats, and exact duplicate detection.",
     "コンピュータ内のすべての動画をフォルダごとに表示。サイズ、フォーマット、完全一致の重複検出も。",
     "Durchsuche alle Videos auf deinem Computer nach Ordnern gruppiert, mit Größen, Formaten und exakter "
     "Duplikaterkennung."},
    {"onb.f2.title", "Watch, Trim & Shrink", "再生・トリミング・圧縮", "Ansehen, Zuschneiden & Verkleinern"},
    {"onb.f2.desc",
     "Play MP4, MOV, MKV, WEBM, and more. Cut unwanted middle sections and merge clips into one smaller file.",
     "MP4、MOV、MKV、WEBM などを再生。不要な途中部分をカットし、クリップを1つの小さなファイルに結合します。",
     "Spiele MP4, MOV, MKV, WEBM und mehr ab. Schneide unerwünschte Mittelteile heraus und füge Clips zu einer "
     "kleineren Datei zusammen."},
    {"onb.f3.title", "100% On-Device Visual Search", "100% ローカルのビジュアル検索", "100 % lokale visuelle Suche"},
    // For someone new to the program: what it does, not the names of the libraries doing it.
    {"onb.f3.desc",
     "Find scenes and on-screen text by describing them; your computer recognises both itself. Nothing ever leaves "
     "your computer.",
     "言葉で説明するだけでシーンや画面内のテキストを検索。認識はすべてこのコンピュータで行われ、データが外に出ることはありません。",
     "Finde Szenen und Text im Bild, indem du sie beschreibst; dein Computer erkennt beides selbst. Nichts verlässt "
     "jemals deinen Computer."},
    {"onb.chooseFolder", "Choose Custom Folder…", "カスタムフォルダを選択…", "Eigenen Ordner wählen…"},
    {"onb.getStarted", "Get Started", "はじめる", "Los geht’s"},

    // appearance
    {"appearance.system", "System", "システム", "System"},
    {"appearance.light", "Light", "ライト", "Hell"},
    {"appearance.dark", "Dark", "ダーク", "Dunkel"},

    // menu
    {"menu.videos", "Videos", "動画", "Videos"},
    {"menu.language", "Language", "言語", "Sprache"},
    {"menu.welcome", "Show Welcome Guide", "ようこそガイドを表示", "Willkommensguide anzeigen"},
    {"menu.quit", "Quit", "終了", "Beenden"},
    // quitting while an export or a compression runs
    {"quit.busyTitle", "Quit Lumenkite?", "Lumenkite を終了しますか?", "Lumenkite beenden?"},
    {"quit.busyText", "An export or compression is still running. Lumenkite waits for it before it quits.",
     "書き出しまたは圧縮がまだ実行中です。Lumenkite はそれが終わるまで終了を待ちます。",
     "Ein Export oder eine Komprimierung läuft noch. Lumenkite wartet darauf, bevor es sich beendet."},
    {"quit.busyInfo", "Stop it now and quit? Its unfinished file is removed.",
     "今すぐ停止して終了しますか? 未完成のファイルは削除されます。",
     "Jetzt anhalten und beenden? Die unfertige Datei wird entfernt."},
    {"quit.stopAndQuit", "Stop and Quit", "停止して終了", "Anhalten und beenden"},
    {"quit.keepWorking", "Keep Working", "続ける", "Weiterarbeiten"},
    // when this copy cannot make sure it is the only one on its data folder
    {"instance.notOurs", "Another copy of Lumenkite could use the same data unnoticed: the lock file is not yours. Remove it:",
     "同じデータを別の Lumenkite が気付かれずに使うおそれがあります: ロックファイルがあなたのものではありません。削除してください:",
     "Eine andere Lumenkite-Kopie könnte unbemerkt dieselben Daten nutzen: Die Sperrdatei gehört nicht Ihnen. Entfernen Sie sie:"},
    {"instance.cannotOpen", "Another copy of Lumenkite could use the same data unnoticed: the lock file cannot be opened:",
     "同じデータを別の Lumenkite が気付かれずに使うおそれがあります: ロックファイルを開けません:",
     "Eine andere Lumenkite-Kopie könnte unbemerkt dieselben Daten nutzen: Die Sperrdatei lässt sich nicht öffnen:"},
    {"instance.noLocking",
     "Another copy of Lumenkite could use the same data unnoticed: this file system does not lock files. This is said once.",
     "同じデータを別の Lumenkite が気付かれずに使うおそれがあります: このファイルシステムはファイルをロックできません。この通知は一度だけです。",
     "Eine andere Lumenkite-Kopie könnte unbemerkt dieselben Daten nutzen: Dieses Dateisystem sperrt keine Dateien. Dieser Hinweis erscheint nur einmal."},
    {"instance.lost", "Another copy of Lumenkite has started on the same data. Quit one of the two so they do not overwrite each other's files.",
     "同じデータで別の Lumenkite が起動しました。互いのファイルを上書きしないよう、どちらかを終了してください。",
     "Eine andere Lumenkite-Kopie wurde mit denselben Daten gestartet. Beenden Sie eine der beiden, damit sie nicht gegenseitig ihre Dateien überschreiben."},
    // quitting while videos are moved, put in the Trash or put back
    {"quit.filesText", "Videos are still being moved. Lumenkite waits for the move before it quits.",
     "動画の移動がまだ続いています。Lumenkite は移動が終わるまで終了を待ちます。",
     "Videos werden noch verschoben. Lumenkite wartet darauf, bevor es sich beendet."},
    {"quit.filesInfo",
     "Stop it now and quit? Videos not yet moved stay where they are, and the next start shows each where it is.",
     "今すぐ停止して終了しますか?まだ移動していない動画は元の場所に残り、次回の起動時にそれぞれの現在の場所が表示されます。",
     "Jetzt anhalten und beenden? Noch nicht verschobene Videos bleiben, wo sie sind; der nächste Start zeigt jedes dort, wo es liegt."},
    // a start after file operations that a quit or a crash cut short
    {"recovery.move", "A move was cut short before it ended", "移動が途中で中断されました",
     "Ein Verschieben wurde vor dem Ende abgebrochen"},
    {"recovery.trash", "Moving to the Trash was cut short before it ended", "ゴミ箱への移動が途中で中断されました",
     "Das Verschieben in den Papierkorb wurde vor dem Ende abgebrochen"},
    {"recovery.delete", "Deleting was cut short before it ended", "削除が途中で中断されました",
     "Das Löschen wurde vor dem Ende abgebrochen"},
    {"recovery.undo", "An undo was cut short before it ended", "元に戻す操作が途中で中断されました",
     "Ein Widerrufen wurde vor dem Ende abgebrochen"},
    {"recovery.shown", "The library shows each video where it is now; this cannot be undone.",
     "ライブラリには各動画の現在の場所が表示されます。この操作は元に戻せません。",
     "Die Mediathek zeigt jedes Video dort, wo es jetzt liegt; dies lässt sich nicht widerrufen."},
    {"recovery.bothPlaces", "At both the old and the new place (the original was not removed):",
     "元の場所と新しい場所の両方にあります(元のファイルは削除されていません):",
     "Am alten und am neuen Ort zugleich (das Original wurde nicht entfernt):"},

    // desktop actions that found no handler
    {"error.revealFailed", "No file manager could show the item.", "ファイルマネージャで項目を表示できませんでした。",
     "Kein Dateimanager konnte das Objekt zeigen."},
    {"error.openFailed", "No application could open the file.", "ファイルを開けるアプリケーションがありません。",
     "Keine Anwendung konnte die Datei öffnen."},
    // stored files that could not be saved: "Cannot save in <folder>: <why>. Until then, ..."
    {"error.cannotSave", "Cannot save in", "保存できないフォルダ:", "Speichern nicht möglich in"},
    {"error.cannotSaveUntil", "Until then, each start reads and indexes the library anew.",
     "解決するまで、起動のたびにライブラリを読み込み直してインデックスを作り直します。",
     "Bis dahin liest und indiziert jeder Start die Mediathek neu."},
    // the same for the record of exports and compressions under way
    {"error.cannotSaveJournal",
     "Until then, what an interrupted export or compression leaves behind is not tidied at the next start.",
     "解決するまで、中断した書き出しや圧縮が残したファイルは次回の起動時に片付けられません。",
     "Bis dahin räumt der nächste Start nicht auf, was ein abgebrochener Export oder eine abgebrochene Komprimierung "
     "hinterlässt."},
    {"error.saveReadOnly", "the folder cannot be written to", "フォルダに書き込めません",
     "in den Ordner kann nicht geschrieben werden"},
    {"error.saveFull", "the disk is full", "ディスクがいっぱいです", "der Datenträger ist voll"},
    // another program held the file's save lock: "Cannot save in <folder>: <why>. <retry>"
    {"error.saveBusy", "another program kept the file locked", "別のプログラムがファイルをロックしたままでした",
     "ein anderes Programm hielt die Datei gesperrt"},
    {"error.saveRetry", "The save is tried again in a moment.", "少ししてからもう一度保存を試みます。",
     "Das Speichern wird gleich noch einmal versucht."},
    // an opening that started and then failed: "<file> could not be opened: <reason>"
    {"error.openFailedWhy", "could not be opened", "を開けませんでした", "konnte nicht geöffnet werden"},
    {"error.openNoFile", "the file was not found", "ファイルが見つかりません", "die Datei wurde nicht gefunden"},
    {"error.openNoTool", "no application for this kind of file was found",
     "この種類のファイルを開くアプリケーションが見つかりません",
     "für diese Art Datei wurde keine Anwendung gefunden"},
    // the same for a folder shown in the file manager
    {"error.openNoFileManager", "no file manager was found", "ファイルマネージャが見つかりません",
     "es wurde kein Dateimanager gefunden"},
    {"error.openAppFailed", "the application that opens it reported an error",
     "開くアプリケーションがエラーを報告しました", "die öffnende Anwendung hat einen Fehler gemeldet"},
    {"error.openExitCode", "xdg-open ended with code", "xdg-open の終了コード", "xdg-open endete mit Code"},
    {"error.permissionsFailed", "The folder could not be opened in a file manager.",
     "フォルダをファイルマネージャで開けませんでした。", "Der Ordner konnte in keinem Dateimanager geöffnet werden."},

    // perm
    {"perm.banner", "Folders requiring permission:", "アクセス許可が必要なフォルダ:", "Ordner mit fehlender Berechtigung:"},
    {"perm.grant", "Open Folder Permissions", "フォルダのアクセス権を開く", "Ordnerberechtigungen öffnen"},

    // comp
    {"comp.title", "Batch Video Compressor", "一括動画圧縮", "Stapel-Videokomprimierung"},
    {"comp.subtitle", "FFmpeg HEVC compression to reclaim gigabytes safely.",
     "FFmpeg による HEVC 圧縮で、ギガバイト単位の空き容量を安全に確保。",
     "HEVC-Komprimierung mit FFmpeg, um sicher Gigabytes freizugeben."},
    {"comp.subtitle.h264", "FFmpeg H.264 compression to reclaim gigabytes safely.",
     "FFmpeg による H.264 圧縮で、ギガバイト単位の空き容量を安全に確保。",
     "H.264-Komprimierung mit FFmpeg, um sicher Gigabytes freizugeben."},
    {"comp.preset.hevcBalanced", "Balanced HEVC H.265 (~50% smaller)", "バランス HEVC H.265 (約50%縮小)",
     "Ausgewogen HEVC H.265 (~50 % kleiner)"},
    {"comp.preset.hevc1080p", "1080p HEVC H.265 (Max Savings)", "1080p HEVC H.265 (最大節約)",
     "1080p HEVC H.265 (Maximale Ersparnis)"},
    {"comp.preset.h2641080p", "1080p H.264 (Universal)", "1080p H.264 (互換性重視)", "1080p H.264 (Universell)"},
    {"comp.estSavings", "estimated savings", "推定節約量", "geschätzte Ersparnis"},
    {"comp.start", "Compress Selected", "選択項目を圧縮", "Auswahl komprimieren"},
    {"comp.selectAll", "Select All", "すべて選択", "Alle auswählen"},
    {"comp.deselectAll", "Deselect All", "すべて選択解除", "Auswahl aufheben"},
    {"comp.doneTitle", "Compression Complete", "圧縮完了", "Komprimierung abgeschlossen"},
    {"comp.reclaimed", "reclaimed", "解放", "freigegeben"},
    {"comp.action", "Compress", "圧縮", "Komprimieren"},

    // after a trim or a compression: what happened to each file
    {"edit.originalChanged", "The original changed while the new file was being made, so it was kept:",
     "新しいファイルの作成中に元のファイルが変更されたため、そのまま残しました:",
     "Das Original wurde während der Erstellung der neuen Datei geändert und bleibt daher erhalten:"},
    {"edit.originalGone", "The original was moved or removed while the new file was being made:",
     "新しいファイルの作成中に元のファイルが移動または削除されました:",
     "Das Original wurde während der Erstellung der neuen Datei verschoben oder entfernt:"},
    {"edit.resultSavedAs", "The result is saved as", "結果の保存先:", "Das Ergebnis liegt unter"},
    {"comp.failedTitle", "Compression Failed", "圧縮に失敗しました", "Komprimierung fehlgeschlagen"},
    {"comp.added", "added in new files", "新しいファイルで増加", "mehr durch neue Dateien"},
    {"comp.nothingReclaimed", "Nothing reclaimed", "解放された容量はありません", "Nichts freigegeben"},
    {"comp.notSmaller", "Kept as they were, since they could not get smaller:",
     "小さくできなかったため、そのまま残しました:", "Unverändert behalten, da sie nicht kleiner wurden:"},
    {"comp.failedItems", "Failed:", "失敗:", "Fehlgeschlagen:"},
    {"comp.originalsKept", "Originals still on disk (not reclaimed):", "ディスクに残っている元のファイル (未解放):",
     "Originale noch auf dem Datenträger (nicht freigegeben):"},
    {"comp.stoppedDone", "Stopped. Finished before the stop:", "停止しました。停止前に完了:",
     "Angehalten. Vor dem Anhalten fertig:"},
    {"comp.stoppedNone", "Stopped. No video was finished.", "停止しました。完了した動画はありません。",
     "Angehalten. Kein Video wurde fertig."},

    // speech
    {"speech.transcribe", "Transcribe Audio", "音声を文字起こし", "Audio transkribieren"},
    {"speech.transcribing", "Transcribing on-device…", "ローカルで文字起こし中…", "Lokale Transkription läuft…"},
    {"speech.match", "Speech", "音声", "Sprache"},
    {"speech.transcript", "On-Device Transcript", "ローカル文字起こし", "Lokales Transkript"},
    {"speech.noSpeech", "No speech detected in audio track.", "音声トラックに発話が検出されませんでした。",
     "Keine Sprache in der Tonspur erkannt."},
    {"speech.modelRefused", "The speech model could not be loaded. Remove the model and download it again.",
     "音声モデルを読み込めませんでした。モデルを削除して再ダウンロードしてください。",
     "Das Sprachmodell ließ sich nicht laden. Entfernen Sie das Modell und laden Sie es neu."},
    {"speech.helperStopped", "Speech recognition stopped unexpectedly. Try again.",
     "音声認識が予期せず停止しました。もう一度お試しください。",
     "Die Spracherkennung wurde unerwartet beendet. Versuchen Sie es erneut."},
    {"speech.helperFailed", "Speech recognition failed for this video.",
     "この動画の音声認識に失敗しました。", "Die Spracherkennung ist für dieses Video fehlgeschlagen."},
    {"speech.unreadableFile", "The file cannot be read: it is damaged, or not a complete video.",
     "ファイルを読み取れません。破損しているか、完全な動画ではありません。",
     "Die Datei lässt sich nicht lesen: Sie ist beschädigt oder kein vollständiges Video."},
    {"speech.fileChanged", "The file changed while it was transcribed. Transcribe it again.",
     "文字起こしの間にファイルが変更されました。もう一度文字起こししてください。",
     "Die Datei hat sich während der Transkription geändert. Bitte erneut transkribieren."},

    // insights
    {"insights.title", "Storage Insights", "ストレージ分析", "Speicheranalyse"},
    {"insights.subtitle", "See where your video gigabytes live and reclaim space in one click.",
     "動画の容量がどこにあるかを確認し、ワンクリックで空き容量を確保。",
     "Sieh, wo deine Video-Gigabytes liegen, und gib mit einem Klick Speicher frei."},
    {"insights.topFolders", "LARGEST FOLDERS", "容量の大きいフォルダ", "GRÖSSTE ORDNER"},
    {"insights.largestVideos", "LARGEST VIDEOS", "容量の大きい動画", "GRÖSSTE VIDEOS"},
    {"insights.byFormat", "STORAGE BY FORMAT", "フォーマット別の容量", "SPEICHER NACH FORMAT"},

    // settings
    {"settings.general", "General", "一般", "Allgemein"},
    {"settings.ai", "Visual & Speech AI", "映像・音声 AI", "Visuelle & Sprach-KI"},

    // tools the program could not find
    {"tools.missingTitle", "Missing Tools", "見つからないツール", "Fehlende Werkzeuge"},
    {"tools.missingToast", "Not found (details in Settings):", "見つかりません (詳細は設定):",
     "Nicht gefunden (Details in den Einstellungen):"},
    {"tools.missingFFmpeg", "ffmpeg was not found: trimming and compression are unavailable.",
     "ffmpeg が見つかりません: トリミングと圧縮は使用できません。",
     "ffmpeg wurde nicht gefunden: Zuschneiden und Komprimieren sind nicht verfügbar."},
    {"tools.missingFFprobe", "ffprobe was not found: videos the app cannot read itself show fewer details.",
     "ffprobe が見つかりません: アプリ自身で読めない動画は表示される情報が少なくなります。",
     "ffprobe wurde nicht gefunden: Videos, die die App nicht selbst lesen kann, zeigen weniger Details."},
    {"tools.missingLibmpv", "libmpv was not found: only MP4, MOV, M4V, 3GP, TS and MPEG videos can be played.",
     "libmpv が見つかりません: 再生できるのは MP4、MOV、M4V、3GP、TS、MPEG の動画だけです。",
     "libmpv wurde nicht gefunden: Nur MP4-, MOV-, M4V-, 3GP-, TS- und MPEG-Videos können abgespielt werden."},
    {"tools.cannotPlayWithoutLibmpv", "This format needs libmpv, which was not found.",
     "この形式には libmpv が必要ですが、見つかりません。",
     "Dieses Format braucht libmpv, das nicht gefunden wurde."},
    {"tools.missingClipHelper", "The lumenkite-clip helper was not found: search by scene description is unavailable.",
     "lumenkite-clip ヘルパーが見つかりません: シーンの説明による検索は使用できません。",
     "Das Hilfsprogramm lumenkite-clip wurde nicht gefunden: Die Suche nach Szenenbeschreibungen ist nicht verfügbar."},

    // trim progress and errors, the move target, the similar-tab prompt, the settings rows
    {"trim.noValidRange", "Select at least one valid video range.", "有効な動画の範囲を少なくとも 1 つ選択してください。",
     "Wähle mindestens einen gültigen Videobereich aus."},
    {"trim.failurePrefix", "Export failed: ", "書き出しに失敗しました: ", "Export fehlgeschlagen: "},
    {"trim.stagePreparing", "Preparing…", "準備しています…", "Wird vorbereitet …"},
    {"trim.stageExporting", "Exporting video…", "動画を書き出しています…", "Video wird exportiert …"},
    {"trim.stageJoining", "Joining the ranges with ffmpeg…", "ffmpeg で範囲を結合しています…",
     "Bereiche werden mit ffmpeg zusammengefügt …"},
    {"trim.stageEncoding", "Encoding video…", "動画をエンコードしています…", "Video wird codiert …"},
    {"trim.stageSaving", "Saving…", "保存しています…", "Wird gespeichert …"},
    {"trim.noFFmpeg", "Trimming needs ffmpeg, which was not found.", "トリミングには ffmpeg が必要ですが、見つかりません。",
     "Zum Zuschneiden wird ffmpeg benötigt, das nicht gefunden wurde."},
    {"trim.ffmpegFailed", "ffmpeg reported an error.", "ffmpeg がエラーを報告しました。", "ffmpeg hat einen Fehler gemeldet."},
    {"trim.cannotStartFFmpeg", "Could not start ffmpeg: ", "ffmpeg を起動できませんでした: ",
     "ffmpeg konnte nicht gestartet werden: "},
    {"trim.unknownError", "unknown error", "不明なエラー", "unbekannter Fehler"},
    {"trim.ffmpegCrashedTwice", "ffmpeg stopped unexpectedly twice without an error message.",
     "ffmpeg がエラーメッセージなしで 2 回予期せず停止しました。",
     "ffmpeg wurde zweimal ohne Fehlermeldung unerwartet beendet."},
    {"trim.ffmpegFailedTwice", "ffmpeg failed twice without an error message. Exit status:",
     "ffmpeg がエラーメッセージなしで 2 回失敗しました。終了ステータス:",
     "ffmpeg ist zweimal ohne Fehlermeldung gescheitert. Exit-Status:"},
    {"trim.noVideoTrack", "No video track was found.", "映像トラックが見つかりませんでした。", "Keine Videospur gefunden."},
    {"trim.tooShort", "The selected ranges are too short.", "選択した範囲が短すぎます。",
     "Die ausgewählten Bereiche sind zu kurz."},
    {"trim.outputMissing", "The exported file is missing at ", "書き出したファイルが見つかりません: ",
     "Die exportierte Datei fehlt unter "},
    {"move.notAFolder", "The chosen destination is not a valid folder.", "選択した移動先は有効なフォルダではありません。",
     "Das gewählte Ziel ist kein gültiger Ordner."},
    {"dup.stageSizes", "Grouping by file size…", "ファイルサイズでグループ化しています…", "Nach Dateigröße gruppieren …"},
    {"dup.confirmSimilarTitle", "Move Similar Videos to Trash?", "似ている動画をゴミ箱に入れますか？",
     "Ähnliche Videos in den Papierkorb legen?"},
    {"dup.confirmSimilarNote", "Similar videos are not identical copies: each may hold scenes the others lack.",
     "似ている動画は同一のコピーではありません。ほかの動画にない場面が含まれていることがあります。",
     "Ähnliche Videos sind keine identischen Kopien: Jedes kann Szenen enthalten, die den anderen fehlen."},
    {"dup.nothingTrashed", "Nothing was moved to the Trash.", "ゴミ箱に入れたものはありません。",
     "Nichts wurde in den Papierkorb gelegt."},
    {"dup.leftGone", "No longer on disk", "ディスク上にもうありません", "Nicht mehr auf dem Datenträger"},
    {"dup.leftChanged", "Changed since the scan, left alone", "スキャン後に変更されたためそのままにしました",
     "Seit der Suche geändert, unverändert gelassen"},
    {"dup.heldBack", "Kept as the last of its identical copies", "同一コピーの最後の 1 本として残しました",
     "Als letzte ihrer identischen Kopien behalten"},
    {"settings.nativeEngine", "Native Engine", "標準エンジン", "Eingebaute Wiedergabe"},
    {"settings.codecs", "Optional Universal Codecs", "追加のユニバーサルコーデック", "Optionale universelle Codecs"},
    {"settings.visualEngine", "Visual Search Engine", "映像検索エンジン", "Engine der visuellen Suche"},
    {"settings.model", "Models", "モデル", "Modelle"},
    {"settings.sceneModel", "Scene model", "シーンモデル", "Szenenmodell"},
    {"settings.speechModelName", "Speech model", "音声モデル", "Sprachmodell"},
    {"settings.notInstalled", "not installed", "未インストール", "nicht installiert"},
    {"settings.installed", "Installed", "インストール済み", "Installiert"},
    {"settings.indexedVideos", "Indexed Videos", "インデックス済みの動画", "Indizierte Videos"},
    {"settings.speech", "On-Device Speech Recognition", "端末上の音声認識", "Spracherkennung auf dem Gerät"},
    {"settings.codecsFound", "libmpv / ffmpeg detected", "libmpv / ffmpeg を検出", "libmpv / ffmpeg gefunden"},
    {"settings.codecsNative", "MP4 / MOV / M4V / HEVC native", "MP4 / MOV / M4V / HEVC を標準で再生",
     "MP4 / MOV / M4V / HEVC eingebaut"},
    {"settings.speechOffline", "pocketsphinx en-US (offline)", "pocketsphinx en-US (オフライン)",
     "pocketsphinx en-US (offline)"},
    {"settings.speechModel", "Whisper base, multilingual (offline)", "Whisper base 多言語 (オフライン)",
     "Whisper base, mehrsprachig (offline)"},
    {"edit.outputEmpty", "The exported file is empty.", "書き出したファイルが空です。", "Die exportierte Datei ist leer."},
    {"edit.outputUnreadable", "The exported file cannot be read as a video.", "書き出したファイルを動画として読み込めません。",
     "Die exportierte Datei lässt sich nicht als Video lesen."},
    {"edit.outputLength", "The result does not last as long as the kept time (result / expected):",
     "結果の長さが残した範囲と一致しません (結果 / 期待値):",
     "Das Ergebnis ist nicht so lang wie die behaltene Zeit (Ergebnis / erwartet):"},
    {"edit.couldNotCreate", "Could not create", "作成できませんでした:", "Konnte nicht angelegt werden:"},
    {"edit.couldNotSave", "Could not save", "保存できませんでした:", "Konnte nicht gespeichert werden:"},
    {"edit.originalStaysAt", "The original stays at", "元のファイルはそのままです:", "Das Original bleibt unter"},
    {"edit.originalNoLongerAt", "The original is no longer at", "元のファイルはもうありません:",
     "Das Original liegt nicht mehr unter"},
    {"edit.originalIsAt", "The original is at", "元のファイルの場所:", "Das Original liegt unter"},
    {"edit.newFileIsAt", "the new file is at", "新しいファイルの場所:", "die neue Datei unter"},
    {"edit.originalTrashFailed", "Could not move the original to the Trash:", "元のファイルをゴミ箱に移動できませんでした:",
     "Das Original konnte nicht in den Papierkorb gelegt werden:"},
    {"edit.setAsideFailed", "Could not set the original aside:", "元のファイルを退避できませんでした:",
     "Das Original konnte nicht beiseitegelegt werden:"},
    {"error.noTrashFolder", "The Trash folder could not be found.", "ゴミ箱フォルダが見つかりませんでした。",
     "Der Papierkorb-Ordner wurde nicht gefunden."},
    // a replacement that would give back no space, or take more
    {"edit.keptAsItWas", "Kept as it was:", "元のまま残しました:", "Unverändert gelassen:"},
    {"edit.linkTo", "a link to", "リンク先は", "ein Verweis auf"},
    {"edit.unreachable", "a file that cannot be reached", "到達できないファイル", "eine nicht erreichbare Datei"},
    {"edit.hardLinks", "other names (hard links) keep its content", "ほかの名前 (ハードリンク) が同じ内容を保持しています",
     "andere Namen (harte Verknüpfungen) behalten seinen Inhalt"},
    {"edit.freesNothing", "replacing it would free no space.", "置き換えても空き容量は増えません。",
     "Ersetzen würde keinen Platz freigeben."},
    {"edit.largerThanOriginal", "The new file is larger than the original:", "新しいファイルは元のファイルより大きくなりました:",
     "Die neue Datei ist größer als das Original:"},
    {"edit.originalInTrash", "The original is in the Trash.", "元のファイルはゴミ箱にあります。",
     "Das Original liegt im Papierkorb."},
    // the start-up tidy after a replacement that was cut short
    {"tidy.unreachable", "Out of reach now, the original is kept at", "到達できないため、元のファイルは次の場所に残っています:",
     "Nicht erreichbar; das Original liegt weiter unter"},
    {"tidy.couldNotPutBack", "Could not put back the original set aside at", "退避した元のファイルを元に戻せませんでした:",
     "Das beiseitegelegte Original konnte nicht zurückgelegt werden aus"},
    {"editor.mayGrow", "The new file may be larger than the original, which still goes to the Trash:",
     "新しいファイルは元のファイルより大きくなる可能性があります。元のファイルはゴミ箱へ移動されます:",
     "Die neue Datei könnte größer werden als das Original, das trotzdem in den Papierkorb geht:"},
};

// Decoded form of a Row's three text columns, kept as QStrings so each lookup returns a ready
// string instead of decoding UTF-8 again on every call. The key is not repeated here; it lives
// only as the hash key in Table.
struct Entry {
    // English column, returned by text() for AppLanguage::en and for any language value outside
    // the three enumerators.
    QString en;
    QString ja;
    QString de;
};

// Two views of the same keys: entries answers lookups by key, and order keeps the sequence of
// kRows, which a QHash does not preserve, for allKeys(). Both are filled in the same loop, so each
// key appears exactly once in each and their sizes match.
struct Table {
    // Key to its three translations; text() and forCount() read it, and nothing changes it after
    // table() has built it.
    QHash<QString, Entry> entries;
    // Keys in the order their rows appear in kRows, with no repeats because a repeated key stops
    // the build before it is appended.
    QStringList order;
};

// Built on first use; C++ guarantees the one-time, thread-safe initialisation of a
// function-local static, and the table is read-only afterwards.
const Table &table()
{
    // The lambda runs on the first call from any of text, forCount or allKeys, and its result is
    // kept for the rest of the run; every later call only returns the reference to it.
    static const Table built = [] {
        Table t;
        // std::size takes the row count from the array type itself, so adding a row needs no count
        // kept anywhere else, and reserving that many slots up front keeps the hash from growing
        // and rehashing in steps during the loop.
        t.entries.reserve(int(std::size(kRows)));
        // Rows are visited in array order, which is exactly the order allKeys() will later report.
        for (const Row &row : kRows) {
            // The key is decoded once, so the duplicate check and the insert below compare and
            // store the same QString.
            const QString key = QString::fromUtf8(row.key);
            // Without this check insert() would silently replace the first row's texts with the
            // later row's and order would hold the key twice. qFatal instead ends the process on
            // the first call to table(), so two rows both keyed, say, 'toolbar.stop' are noticed
            // as soon as any text is asked for.
            if (t.entries.contains(key))
                qFatal("L10n: duplicate text key %s", row.key);
            // No column is checked for content here: whatever is stored for a language is what
            // text() returns for it.
            t.entries.insert(key, Entry{QString::fromUtf8(row.en), QString::fromUtf8(row.ja), QString::fromUtf8(row.de)});
            // Appended only after the duplicate check passed, which is what keeps order free of
            // repeats.
            t.order.append(key);
        }
        // After this return no code path changes the table; every caller only reads it through the
        // const reference below.
        return t;
    }();
    // Callers receive a reference to the single built table, never a fresh one.
    return built;
}

// QSettings key under which the chosen language is stored as its short code ('en', 'ja' or 'de',
// as rawValue gives them). current() reads it; a value that is missing, is not a string or is not
// one of those codes makes resolve() fall back to the system language.
const QString kLanguageSettingKey = QStringLiteral("Lumenkite.language");

} // namespace

namespace AppLanguageInfo {

// Maps a language to the short code used in settings and matched by fromRawValue; for every value
// in allCases() the two form a round trip. For example rawValue(AppLanguage::de) gives 'de', and
// fromRawValue('de') gives AppLanguage::de back.
QString rawValue(AppLanguage language)
{
    // The switch has no default branch, so each enumerator has its own case here; only a value
    // cast from an integer outside the enumerators leaves the switch.
    switch (language) {
    case AppLanguage::en: return QStringLiteral("en");
    case AppLanguage::ja: return QStringLiteral("ja");
    case AppLanguage::de: return QStringLiteral("de");
    }
    // Reached only for such an out-of-range value, which is reported as English like the other
    // fallbacks in this file.
    return QStringLiteral("en");
}

// Turns a stored short code back into a language by trying each language in allCases() and
// comparing its rawValue. The comparison is exact and case-sensitive: 'de' matches, while 'DE',
// 'de_DE' or an empty string give no match.
std::optional<AppLanguage> fromRawValue(const QString &raw)
{
    // Languages are tried in the order en, ja, de; since the codes are all different, this order
    // never changes which one matches.
    for (AppLanguage language : allCases()) {
        if (raw == rawValue(language))
            return language;
    }
    // No match is an empty optional rather than a default language, so resolve() can tell "nothing
    // chosen" apart from an explicit English choice.
    return std::nullopt;
}

// Decides the language from two given inputs without reading settings or the system itself: a
// valid stored code wins, otherwise only the most preferred system UI language is looked at.
// Traced: stored 'ja' gives ja whatever the list holds; stored '' with ['de-CH', 'en-US'] gives
// de; stored 'fr' with ['fr-FR', 'de-DE'] gives en, because only 'fr-FR' is looked at and it
// matches no prefix.
AppLanguage resolve(const QString &stored, const QStringList &preferredLanguages)
{
    // Only a stored string equal to one of the codes counts as a choice; anything else, including
    // the empty string current() passes for a missing value, falls through to the system
    // preference.
    if (const auto explicitChoice = fromRawValue(stored))
        return *explicitChoice;
    // Only the first preferred language counts, so a German second choice behind
    // an unsupported first one still gives English.
    const QString first = preferredLanguages.isEmpty() ? QStringLiteral("en") : preferredLanguages.first().toLower();
    // The toLower above lets tags such as 'JA-JP' match too, and startsWith accepts any region or
    // script suffix, so 'ja', 'ja-JP' and 'ja_JP' all give Japanese.
    if (first.startsWith(QLatin1String("ja")))
        return AppLanguage::ja;
    // Same prefix test for German: 'de-DE', 'de-AT' and 'de-CH' all give AppLanguage::de.
    if (first.startsWith(QLatin1String("de")))
        return AppLanguage::de;
    // Any other first language ends here as English, and so does an empty list, since the 'en' put
    // in its place passes neither prefix test above.
    return AppLanguage::en;
}

// Resolves the language to use now from the settings store and the system's UI language list,
// opening a fresh QSettings object on every call. L10n::text calls this whenever it is given no
// language, so a run of such calls opens the settings once per text.
AppLanguage current()
{
    // Read afresh each time; callers that draw often pass the state's language instead.
    QSettings settings(QStringLiteral("Lumenkite"), QStringLiteral("Lumenkite"));
    // A key that was never written gives an invalid QVariant here, which the type test below turns
    // into an empty string.
    const QVariant stored = settings.value(kLanguageSettingKey);
    // Only a value held as a QString is used; a value of any other type counts as no choice at all
    // rather than being converted, so for example a stored number never turns into a language
    // code.
    const QString storedText = stored.typeId() == QMetaType::QString ? stored.toString() : QString();
    // QLocale::uiLanguages lists the system's preferred UI languages with the most preferred
    // first, which is the order resolve() relies on when it takes the first entry.
    return resolve(storedText, QLocale::system().uiLanguages());
}

// Gives a full locale name with a country part for each language, such as 'ja_JP' for Japanese;
// the country is fixed per language and does not follow the system's own region.
QString uiLocaleName(AppLanguage language)
{
    switch (language) {
    // The American variant, the same region the 'English (US)' menu label names.
    case AppLanguage::en: return QStringLiteral("en_US");
    case AppLanguage::ja: return QStringLiteral("ja_JP");
    case AppLanguage::de: return QStringLiteral("de_DE");
    }
    // Reached only for an out-of-range value, which gets the English locale name like the other
    // fallbacks here.
    return QStringLiteral("en_US");
}

// Labels each language in its own language and script rather than in the active UI language, so
// the three labels read the same whatever language is currently shown.
QString menuLabel(AppLanguage language)
{
    switch (language) {
    case AppLanguage::en: return QStringLiteral("English (US)");
    // The Japanese label holds non-ASCII characters and is decoded from the UTF-8 bytes of the
    // source with fromUtf8.
    case AppLanguage::ja: return QString::fromUtf8("日本語");
    case AppLanguage::de: return QStringLiteral("Deutsch");
    }
    // Reached only for an out-of-range value; it gets the English label.
    return QStringLiteral("English (US)");
}

// Single list of every supported language, built once as a function-local static and returned by
// const reference. fromRawValue walks this list, so a language left out of it could never be
// restored from its stored code even though rawValue can produce that code.
const QList<AppLanguage> &allCases()
{
    // The order here is en, ja, de; any code that iterates over the list sees the languages in
    // that order.
    static const QList<AppLanguage> cases{AppLanguage::en, AppLanguage::ja, AppLanguage::de};
    return cases;
}

} // namespace AppLanguageInfo

namespace L10n {

// Returns the text for key in the given language, or in the current one when language is empty. A
// key not in the table comes back unchanged, so text('toolbar.nope') shows the literal
// 'toolbar.nope' rather than an empty label.
QString text(const QString &key, std::optional<AppLanguage> language)
{
    // The first call from anywhere builds the table; every later call reuses it.
    const Table &t = table();
    // constFind looks up the const hash and gives one iterator that serves both for the miss test
    // and for reading the entry.
    const auto it = t.entries.constFind(key);
    // Miss path: it returns before any language is looked at, so an unknown key never opens the
    // settings.
    if (it == t.entries.cend())
        return key;
    // The stored choice is read only when no language is given: reading it opens the settings file.
    switch (language ? *language : AppLanguageInfo::current()) {
    // For example text('toolbar.stop', AppLanguage::en) gives 'Stop', while AppLanguage::de gives
    // 'Stopp' for the same key.
    case AppLanguage::en: return it->en;
    case AppLanguage::ja: return it->ja;
    case AppLanguage::de: return it->de;
    }
    // Reached only for a language value outside the three enumerators; the English text is
    // returned.
    return it->en;
}

// Chooses between a key's plural row and its '.one' singular row by count, then fetches the chosen
// row through text(). The singular is used only when count is exactly 1 and a row named key +
// '.one' exists; every other count, including 0 and negatives, uses key itself.
QString forCount(qint64 count, const QString &key, std::optional<AppLanguage> language)
{
    // The singular key follows the naming rule directly: 'dup.groups' becomes 'dup.groups.one'.
    const QString singular = key + QStringLiteral(".one");
    // Trace: count 1 with 'toolbar.results' finds 'toolbar.results.one' and gives 'result' in
    // English; count 2 gives 'results'; count 1 with 'sel.selected', which has no '.one' row,
    // stays on 'sel.selected'. The hash is searched only when count is 1, because && skips its
    // right side once the left side is false.
    const bool one = count == 1 && table().entries.contains(singular);
    // Language handling, including the fallback to current(), is left to text(). A key missing
    // from the table comes back under the plural name, because its '.one' form is missing too.
    return text(one ? singular : key, language);
}

// Puts the count and one space in front of the word forCount chooses: counted(1, 'toolbar.videos',
// AppLanguage::en) gives '1 video', and counted(12, 'toolbar.videos', AppLanguage::de) gives '12
// Videos'. The number comes first in every language, and the space is added for Japanese as well,
// so the Japanese result for 3 is '3 本'.
QString counted(qint64 count, const QString &key, std::optional<AppLanguage> language)
{
    // QString::number writes plain decimal digits, with a leading '-' for negatives and no
    // grouping separators, whatever the chosen language: 12345 becomes '12345' in all three.
    return QString::number(count) + QLatin1Char(' ') + forCount(count, key, language);
}

// Lists every key in the order its row appears in kRows, with the '.one' keys as separate entries
// beside their plural keys. Because order holds no repeats, the list is as long as the hash.
QStringList allKeys()
{
    // The list is returned by value, so a caller that changes its copy does not change what later
    // calls receive.
    return table().order;
}

} // namespace L10n
