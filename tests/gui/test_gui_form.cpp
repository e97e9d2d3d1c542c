// The settings form: filling from the record, the help markers, and Save Config with its
// conversions, its order, its partial assignment on failure and its failed writes.
#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <cmath>

#include "gui/tooltip.h"
#include "gui_test_support.h"

using namespace gui_test;
using zazava::App;
using zazava::Json;

namespace {

// The form's state as one line per field, in the save order, for compact comparisons.
QStringList form_state(const App& app) {
    // The two check boxes become the words "ticked" and "clear", so the whole form compares as one
    // string list. The facecam combo is editable, so currentText gives typed text that is not one
    // of its items, such as "Middle".
    return {entry(app, "entry_threshold")->text(),
            entry(app, "entry_min_dur")->text(),
            entry(app, "entry_max_dur")->text(),
            checkbox(app, "check_smart")->isChecked() ? "ticked" : "clear",
            entry(app, "entry_pre")->text(),
            entry(app, "entry_post")->text(),
            entry(app, "entry_mult")->text(),
            checkbox(app, "check_chat")->isChecked() ? "ticked" : "clear",
            combo(app, "combo_facecam")->currentText(),
            entry(app, "entry_min_shorts")->text(),
            entry(app, "entry_max_shorts")->text()};
}

// What the form shows with no settings file or an empty object. Doubles show one decimal ("10.0")
// and the two shorts counts show none ("1", "10"). These same values appear in the file that the
// first save writes.
const QStringList kFormDefaults = {"0.05", "10.0",   "60.0", "ticked", "10.0", "5.0",
                                   "2.5",  "ticked", "None", "1",      "10"};

// Returns nullptr when no line edit has that object name, so save_conversions can check the result
// with QVERIFY before using it.
QLineEdit* field(App& app, const QString& name) {
    return app.findChild<QLineEdit*>(name);
}

}  // namespace

// Each private slot is one test. A slot ending in _data supplies the rows for the slot of the same
// name without that suffix, and QtTest runs that slot once for each row.
class FormTest : public QObject {
    Q_OBJECT
  private slots:
    void fill_data();
    void fill();
    void labels_and_grid();
    void help_markers();
    void first_save_writes_the_worked_example();
    void save_conversions_data();
    void save_conversions();
    void failed_conversion_assigns_only_the_fields_before_it();
    void failed_write_keeps_the_file_and_updates_the_record();
    void save_keeps_other_keys_and_text_fields_verbatim();
    void strange_text_never_crashes();
    void new_options_are_written_once_set_data();
    void new_options_are_written_once_set();
};

// Each row gives the settings file's bytes and the eleven texts that form_state should then read
// back. A null QByteArray means no file is written at all.
void FormTest::fill_data() {
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QStringList>("shown");
    // A default-constructed QByteArray is null, unlike QByteArray("{}"), and that is what fill
    // tests to skip writing the file.
    QTest::newRow("no file: fallback set") << QByteArray() << kFormDefaults;
    QTest::newRow("empty object") << QByteArray("{}") << kFormDefaults;
    // Stored values that are not numbers are shown as their JSON text. The string "abc" is shown
    // bare. The integer 45 stays "45", with no decimal added. null and true show as words, the
    // array shows compact as "[1,2.0]", and 1e16 shows as "1e+16". The string "false" ticks Smart
    // Audio because it is a non-empty string, while 0 clears chat analysis.
    QTest::newRow("odd values")
        << QByteArray(R"({"audio_threshold": 1e-05, "min_duration": "abc", "max_duration": 45,
            "smart_audio": "false", "pre_roll": null, "post_roll": true, "audio_multiplier": [1, 2.0],
            "use_chat_analysis": 0, "facecam_position": "Middle", "min_shorts": 2.7,
            "max_shorts": 1e16})")
        << QStringList{"1e-05",   "abc",   "45",     "ticked", "null", "true",
                       "[1,2.0]", "clear", "Middle", "2.7",    "1e+16"};
    // An empty string and null both clear their boxes. The other nine fields fall back to the
    // defaults.
    QTest::newRow("flags off") << QByteArray(R"({"smart_audio": "", "use_chat_analysis": null})")
                               << QStringList{"0.05", "10.0",  "60.0", "clear", "10.0", "5.0",
                                              "2.5",  "clear", "None", "1",     "10"};
    // A negative number and a non-empty object both count as on. NaN and -Infinity are read from
    // the file and shown in that spelling. The facecam position is one of the list items here.
    QTest::newRow("flags on") << QByteArray(R"({"smart_audio": -0.5, "use_chat_analysis": {"a": 0},
            "facecam_position": "Bottom-Right", "audio_multiplier": NaN, "pre_roll": -Infinity})")
                              << QStringList{"0.05",         "10.0", "60.0", "ticked",
                                             "-Infinity",    "5.0",  "NaN",  "ticked",
                                             "Bottom-Right", "1",    "10"};
    // false and an empty array both clear the boxes, like the empty string and null above.
    QTest::newRow("flags off: false and empty containers")
        << QByteArray(R"({"smart_audio": false, "use_chat_analysis": []})")
        << QStringList{"0.05", "10.0",  "60.0", "clear", "10.0", "5.0",
                       "2.5",  "clear", "None", "1",     "10"};
}

// Besides the shown values, checks that the facecam list holds the same five items whatever the
// file stored.
void FormTest::fill() {
    QFETCH(QByteArray, file);
    QFETCH(QStringList, shown);
    ScratchDir dir;
    // Only rows with a non-null file write config.json inside the scratch folder, so the first row
    // starts with no file at all.
    if (!file.isNull()) write_text("config.json", file);
    auto app = make_app();
    QCOMPARE(form_state(*app), shown);
    QCOMPARE(combo(*app, "combo_facecam")->count(), 5);
    QStringList items;
    for (int i = 0; i < combo(*app, "combo_facecam")->count(); ++i)
        items << combo(*app, "combo_facecam")->itemText(i);
    QCOMPARE(items, (QStringList{"None", "Top-Left", "Top-Right", "Bottom-Left", "Bottom-Right"}));
    // Being editable is what lets the combo show a stored position outside its five items, as in
    // the "odd values" row.
    QVERIFY(combo(*app, "combo_facecam")->isEditable());
}

// Checks each settings row's caption and grid position. A row's index in the list must equal its
// grid row. Labels sit in column 0 with their field in column 1. A check box has no separate
// field, so it starts in column 0 and spans two columns.
void FormTest::labels_and_grid() {
    ScratchDir dir;
    auto app = make_app();
    auto* grid = qobject_cast<QGridLayout*>(frame(*app, "frame_settings")->layout());
    QVERIFY(grid);
    const QList<QPair<QWidget*, QString>> rows = {
        {label(*app, "lbl_thresh"), "Audio Threshold (0.01 - 0.5):"},
        {label(*app, "lbl_mindur"), "Min Duration (s):"},
        {label(*app, "lbl_maxdur"), "Max Duration (s):"},
        {checkbox(*app, "check_smart"), "Smart Audio (Voice Filter + Relative Peak)"},
        {label(*app, "lbl_pre"), "Pre-Roll (sec before peak):"},
        {label(*app, "lbl_post"), "Post-Roll (sec after peak):"},
        {label(*app, "lbl_mult"), "Sensitivity (Multiplier x Avg):"},
        {label(*app, "lbl_facecam"), "Facecam Position:"},
        {label(*app, "lbl_min_shorts"), "Min Shorts (Auto-Lower Sensitivity):"},
        {label(*app, "lbl_max_shorts"), "Max Shorts Limit (Top Score):"},
        {checkbox(*app, "check_chat"), "Use Chat Analysis (Experimental)"},
        {checkbox(*app, "check_highlights_only"), "Fetch only the highlights (no full download)"},
        {checkbox(*app, "check_review"), "Review highlights before rendering"}};
    // Parallel to rows. nullptr marks the four check box rows, which have no field in column 1.
    const QList<QWidget*> fields = {entry(*app, "entry_threshold"),
                                    entry(*app, "entry_min_dur"),
                                    entry(*app, "entry_max_dur"),
                                    nullptr,
                                    entry(*app, "entry_pre"),
                                    entry(*app, "entry_post"),
                                    entry(*app, "entry_mult"),
                                    combo(*app, "combo_facecam"),
                                    entry(*app, "entry_min_shorts"),
                                    entry(*app, "entry_max_shorts"),
                                    nullptr,
                                    nullptr,
                                    nullptr};
    for (int row = 0; row < rows.size(); ++row) {
        QWidget* w = rows[row].first;
        // Both QLabel and QCheckBox have a "text" property, so one lookup reads either kind of
        // caption.
        QCOMPARE(w->property("text").toString(), rows[row].second);
        int r, c, rs, cs;
        grid->getItemPosition(grid->indexOf(w), &r, &c, &rs, &cs);
        QCOMPARE(r, row);
        QCOMPARE(c, 0);
        QCOMPARE(cs, fields[row] ? 1 : 2);  // check boxes span the label and field columns
        if (fields[row]) {
            grid->getItemPosition(grid->indexOf(fields[row]), &r, &c, &rs, &cs);
            QCOMPARE(r, row);
            QCOMPARE(c, 1);
        }
    }
}

// Every help tooltip under the settings frame must be attached to a 20x20 "?" label in column 2
// with a 500 ms delay. Its text is then collected by grid row.
void FormTest::help_markers() {
    ScratchDir dir;
    auto app = make_app();
    auto* grid = qobject_cast<QGridLayout*>(frame(*app, "frame_settings")->layout());
    const QList<zazava::ToolTip*> tips =
        frame(*app, "frame_settings")->findChildren<zazava::ToolTip*>();
    QMap<int, QString> text_by_row;
    for (zazava::ToolTip* tip : tips) {
        int r, c, rs, cs;
        grid->getItemPosition(grid->indexOf(tip->widget), &r, &c, &rs, &cs);
        QCOMPARE(c, 2);
        QCOMPARE(tip->delay, 500);
        QCOMPARE(qobject_cast<QLabel*>(tip->widget)->text(), QString("?"));
        QCOMPARE(tip->widget->size(), QSize(20, 20));
        text_by_row[r] = tip->text;
    }
    // Rows 7 (facecam) and 10 (chat analysis) have no marker, which leaves eleven markers.
    QCOMPARE(text_by_row.keys(), (QList<int>{0, 1, 2, 3, 4, 5, 6, 8, 9, 11, 12}));
    const QStringList titles = {"Audio Threshold", "Min Duration",     "Max Duration",
                                "Smart Audio",     "Pre-Roll",         "Post-Roll",
                                "Sensitivity",     "Min Shorts",       "Max Shorts",
                                "Highlights Only", "Review Highlights"};
    // QMap returns values in ascending key order, so the i-th value belongs to the i-th marked
    // row. Row 8 is checked against "Min Shorts", for example.
    for (int i = 0; i < titles.size(); ++i)
        QVERIFY(text_by_row.values()[i].startsWith("[" + titles[i] + "]\n"));

    // Two of the texts in full, accents and plain spaces before ':' and '?' included.
    QCOMPARE(text_by_row[8],
             QString::fromUtf8(
                 "[Min Shorts]\n"
                 "Garantie un nombre minimum de clips. Si le logiciel n'en trouve pas assez avec "
                 "vos réglages, il va automatiquement devenir plus sensible (baisser le "
                 "multiplicateur) jusqu'à trouver ce nombre.\n\n"
                 "Conseil : Mettez 1 ou 2 pour être sûr d'avoir un résultat."));
    // Row 6 is the Sensitivity row, so its marker carries the multiplier help.
    QCOMPARE(text_by_row[6],
             QString::fromUtf8(
                 "[Sensitivity]\n"
                 "À quel point le son doit être fort par rapport à la moyenne pour être détecté.\n"
                 "2.5 = Le son doit être 2.5x plus fort que le bruit ambiant.\n\n"
                 "Conseil : Si vous manquez des clips, descendez à 2.0. Si vous avez trop de faux "
                 "positifs, montez à 3.0."));
    // Row 4 is the Pre-Roll row.
    QCOMPARE(text_by_row[4],
             QString::fromUtf8(
                 "[Pre-Roll]\n"
                 "Combien de secondes INCLURE avant le moment le plus fort (le cri/rire).\n\n"
                 "Conseil : 3 à 5 secondes permettent d'avoir le contexte (pourquoi il crie ?)."));
    // Row 3 is the Smart Audio check box, which also gets a marker in column 2.
    QCOMPARE(text_by_row[3],
             QString::fromUtf8(
                 "[Smart Audio]\n"
                 "Active une analyse intelligente qui privilégie la voix humaine (fréquences "
                 "vocales) et ignore les bruits constants (musique, ventilateur).\n\n"
                 "Conseil : LAISSEZ ACTIVÉ pour du gameplay commenté."));
}

// With no settings file, one click on Save writes the fallback record. It is indented by four
// spaces, has no trailing newline and omits the two highlight options, which were never touched.
void FormTest::first_save_writes_the_worked_example() {
    ScratchDir dir;
    auto app = make_app();
    // The click goes through the button itself, not save_config, so this also checks the button's
    // connection.
    QTest::mouseClick(button(*app, "btn_save"), Qt::LeftButton);
    QCOMPARE(log_lines(*app), QStringList{"Configuration saved."});
    // padding, twitch_auth_token and chat_percentile have no field on this form, so they come from
    // the fallback record. The form's doubles keep a decimal, such as 10.0, and the two counts
    // stay integers.
    QCOMPARE(read_text("config.json"), QByteArray("{\n"
                                                  "    \"audio_threshold\": 0.05,\n"
                                                  "    \"min_duration\": 10.0,\n"
                                                  "    \"max_duration\": 60.0,\n"
                                                  "    \"padding\": 2.0,\n"
                                                  "    \"twitch_auth_token\": \"\",\n"
                                                  "    \"use_chat_analysis\": true,\n"
                                                  "    \"chat_percentile\": 95,\n"
                                                  "    \"facecam_position\": \"None\",\n"
                                                  "    \"min_shorts\": 1,\n"
                                                  "    \"max_shorts\": 10,\n"
                                                  "    \"smart_audio\": true,\n"
                                                  "    \"pre_roll\": 10.0,\n"
                                                  "    \"post_roll\": 5.0,\n"
                                                  "    \"audio_multiplier\": 2.5\n"
                                                  "}"));
}

// Each row types one text into one field and saves. An empty "saved" value means the save must
// fail with an error naming the key.
void FormTest::save_conversions_data() {
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("saved");  // the value's written form; empty: the save fails

    // Builds one row. The text goes through fromUtf8 so that rows can hold non-ASCII input.
    auto row = [](const char* name, const char* f, const char* k, const char* text,
                  const char* saved) {
        QTest::newRow(name) << QString(f) << QString(k) << QString::fromUtf8(text)
                            << QByteArray(saved);
    };
    // Short names for the threshold field and its key, which most of the double rows use.
    const char* d = "entry_threshold";
    const char* dk = "audio_threshold";
    row("double plain", d, dk, "0.5", "0.5");
    // Spaces and tabs around the number are trimmed before conversion.
    row("double blanks around", d, dk, " \t0.25 ", "0.25");
    // A whole number typed into a double field is still written as a float, 3.0.
    row("double whole", d, dk, "3", "3.0");
    // -1.5E+2 is -1.5 x 100, which is written as -150.0.
    row("double sign and exponent", d, dk, "-1.5E+2", "-150.0");
    row("double leading point", d, dk, ".5", "0.5");
    row("double trailing point", d, dk, "5.", "5.0");
    // Underscores are accepted between digits: 1_000.5 becomes 1000.5. The rows below refuse a
    // doubled underscore, a leading one and one next to the point.
    row("double underscore", d, dk, "1_000.5", "1000.5");
    // Infinity is written in JSON's non-standard spelling, as the "flags on" fill row reads it
    // back.
    row("double inf", d, dk, "inf", "Infinity");
    row("double -Infinity", "entry_mult", "audio_multiplier", "-Infinity", "-Infinity");
    // Case is ignored, and the spaces around the word are trimmed.
    row("double NaN any case", "entry_pre", "pre_roll", " nAn ", "NaN");
    // 0.00001 is written in exponent form, 1e-05.
    row("double tiny", "entry_post", "post_roll", "0.00001", "1e-05");
    row("double empty", d, dk, "", "");
    row("double blank", d, dk, "   ", "");
    // Only a point separates decimals, so "2,5" is refused.
    row("double decimal comma", "entry_mult", "audio_multiplier", "2,5", "");
    row("double two points", d, dk, "1.2.3", "");
    row("double double underscore", d, dk, "1__0", "");
    row("double leading underscore", d, dk, "_1", "");
    row("double underscore by point", d, dk, "1_.5", "");
    row("double word", "entry_max_dur", "max_duration", "sixty", "");
    row("double hex", d, dk, "0x10", "");
    row("double bare exponent", d, dk, "1e", "");
    // The two shorts counts are integers and are written without a decimal.
    row("integer plain", "entry_min_shorts", "min_shorts", "2", "2");
    row("integer blanks", "entry_min_shorts", "min_shorts", " 3 ", "3");
    // Leading zeros are dropped: 007 is written as 7.
    row("integer leading zeros", "entry_max_shorts", "max_shorts", "007", "7");
    row("integer underscore", "entry_max_shorts", "max_shorts", "1_000", "1000");
    row("integer signs", "entry_max_shorts", "max_shorts", "-4", "-4");
    row("integer plus", "entry_min_shorts", "min_shorts", "+4", "4");
    // An integer field refuses a point or an exponent even when the value is whole.
    row("integer point", "entry_min_shorts", "min_shorts", "1.0", "");
    row("integer exponent", "entry_min_shorts", "min_shorts", "1e2", "");
    row("integer empty", "entry_max_shorts", "max_shorts", "", "");
    // 20 digits is beyond the signed 64-bit limit, 9223372036854775807, which the next row shows
    // is still accepted.
    row("integer too large", "entry_max_shorts", "max_shorts", "99999999999999999999", "");
    row("integer largest", "entry_max_shorts", "max_shorts", "9223372036854775807",
        "9223372036854775807");
    row("integer inf", "entry_min_shorts", "min_shorts", "inf", "");
}

// Calls save_config directly. Each save must log exactly one line, either the success line or the
// error.
void FormTest::save_conversions() {
    QFETCH(QString, field);
    QFETCH(QString, key);
    QFETCH(QString, text);
    QFETCH(QByteArray, saved);
    ScratchDir dir;
    auto app = make_app();
    // The QFETCH local named field hides the helper, so the helper is reached through the global
    // scope.
    QLineEdit* entry = ::field(*app, field);
    QVERIFY(entry);
    entry->setText(text);
    app->save_config();
    const QStringList log = log_lines(*app);
    QCOMPARE(log.size(), 1);
    // The scratch folder starts empty, so a failed save must leave no config.json behind.
    if (saved.isEmpty()) {
        QVERIFY2(log[0].startsWith("Error saving config: " + key + ": "), qPrintable(log[0]));
        QVERIFY(!QFile::exists("config.json"));
    } else {
        QCOMPARE(log[0], QString("Configuration saved."));
        // The nullptr default turns a missing key into null, which dumps as "null" and fails the
        // comparison.
        const Json stored = zazava::load_config("config.json").get_or(key.toStdString(), nullptr);
        QCOMPARE(QByteArray::fromStdString(zazava::dump_json(stored)), saved);
        // Doubles stay doubles and integers integers, whatever the text looked like.
        QCOMPARE(stored.is_number_float(), key != "min_shorts" && key != "max_shorts");
    }
}

// When a conversion fails, the file is not written. Only the assignments made before the failure
// stay in the in-memory record.
void FormTest::failed_conversion_assigns_only_the_fields_before_it() {
    ScratchDir dir;
    const QByteArray before = R"({"min_duration": 12.0, "max_duration": 30.0, "other": [1]})";
    write_text("config.json", before);
    auto app = make_app();
    entry(*app, "entry_token")->setText("tok");
    entry(*app, "entry_threshold")->setText("0.2");
    // An empty text fails the double conversion. That stops the save before max_duration, so the
    // 40 typed there never reaches the record.
    entry(*app, "entry_min_dur")->setText("");  // fails here
    entry(*app, "entry_max_dur")->setText("40");
    app->save_config();

    QCOMPARE(log_lines(*app).size(), 1);
    QVERIFY(log_lines(*app)[0].startsWith("Error saving config: min_duration: "));
    QCOMPARE(read_text("config.json"), before);  // the file is untouched
    // In memory: the fields before the failing one took their new values, in new places.
    const Json record = app->config->snapshot();
    // min_duration and max_duration keep their stored 12.0 and 30.0, and "other" survives. The
    // token and the threshold are appended in that order, which shows the token is assigned first.
    // dump() with no indent gives compact bytes, so the comparison is exact.
    QCOMPARE(QByteArray::fromStdString(record.dump()),
             QByteArray(R"({"min_duration":12.0,"max_duration":30.0,"other":[1],)"
                        R"("twitch_auth_token":"tok","audio_threshold":0.2})"));
}

// When the write fails, the file and the disk stay as they were, but every converted field still
// lands in the in-memory record.
void FormTest::failed_write_keeps_the_file_and_updates_the_record() {
    ScratchDir dir;
    auto app = make_app();
    // The parent folder does not exist, so the write cannot succeed.
    app->config_file = "no such folder/config.json";
    entry(*app, "entry_min_shorts")->setText("4");
    checkbox(*app, "check_chat")->setChecked(false);
    app->save_config();
    const QStringList log = log_lines(*app);
    QCOMPARE(log.size(), 1);
    // The error line includes the failing path.
    QVERIFY2(log[0].startsWith("Error saving config: ") && log[0].contains("no such folder"),
             qPrintable(log[0]));
    QVERIFY(app->config->get_or("min_shorts", nullptr) == Json(4));
    QVERIFY(app->config->get_or("use_chat_analysis", nullptr) == Json(false));
    // 2.5 comes from a field that was left as it was. This shows assignment ran past the edited
    // fields to the end.
    QVERIFY(app->config->get_or("audio_multiplier", nullptr) == Json(2.5));
    QVERIFY(QDir("no such folder").isEmpty() || !QDir("no such folder").exists());
    // The scratch folder must be completely empty, hidden entries included.
    QCOMPARE(QDir().entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList());  // no temporary file left behind

    // A settings file that is a folder cannot be replaced either.
    QDir().mkdir("config.json");
    app->config_file = "config.json";
    app->save_config();
    QVERIFY(log_lines(*app).back().startsWith("Error saving config: "));
    QVERIFY(QFileInfo("config.json").isDir());
}

// Keys the form does not edit keep their values and positions. Free-text fields are saved exactly
// as typed.
void FormTest::save_keeps_other_keys_and_text_fields_verbatim() {
    ScratchDir dir;
    write_text("config.json", R"({"zz": {"keep": true}, "padding": 3.5, "smart_audio": "false",
        "chat_percentile": 90, "facecam_position": "Top-Left"})");
    auto app = make_app();
    // Surrounding spaces and an accented letter test that the token is neither trimmed nor
    // mangled.
    entry(*app, "entry_token")->setText(QString::fromUtf8("  tok\u00e9n  "));
    // A position outside the list is saved because the combo is editable.
    combo(*app, "combo_facecam")->setCurrentText("Centre-ish");
    app->save_config();
    QCOMPARE(log_lines(*app), QStringList{"Configuration saved."});
    const QByteArray text = read_text("config.json");
    const Json saved = zazava::load_config("config.json").snapshot();
    QStringList keys;
    for (auto& [k, v] : saved.items()) keys << QString::fromStdString(k);
    // Keys already in the file keep their order, including smart_audio and facecam_position, which
    // the form rewrites. Form keys that were missing are appended in save order.
    QCOMPARE(keys,
             (QStringList{"zz", "padding", "smart_audio", "chat_percentile", "facecam_position",
                          "twitch_auth_token", "audio_threshold", "min_duration", "max_duration",
                          "pre_roll", "post_roll", "audio_multiplier", "use_chat_analysis",
                          "min_shorts", "max_shorts"}));
    QVERIFY(saved["zz"] == Json::parse(R"({"keep": true})"));
    QVERIFY(saved["padding"] == Json(3.5));
    QVERIFY(saved["chat_percentile"] == Json(90));
    QVERIFY(saved["smart_audio"] == Json(true));  // the text "false" counted as on
    QVERIFY(saved["facecam_position"] == Json("Centre-ish"));
    QVERIFY(saved["twitch_auth_token"] == Json(std::string("  tok\xc3\xa9n  ")));  // untrimmed
    QVERIFY(text.contains("\"  tok\\u00e9n  \""));
}

// Feeds text that no conversion accepts. Each save must report the first failing key and keep its
// message short, then succeed once the numbers are valid, keeping the odd text in the free-text
// fields.
void FormTest::strange_text_never_crashes() {
    ScratchDir dir;
    auto app = make_app();
    QString huge(200000, QChar('9'));
    // An accented letter, an emoji, a lone high surrogate, a NUL, a control character, a quote and
    // a backslash. These test both conversion and JSON escaping.
    QString odd = QString::fromUtf8("\u00e9\U0001F600") + QChar(0xD800) + QChar(0) + "\x01\"\\";
    for (QLineEdit* e : frame(*app, "frame_settings")->findChildren<QLineEdit*>()) e->setText(odd);
    entry(*app, "entry_token")->setText(odd + huge);
    combo(*app, "combo_facecam")->setCurrentText(odd);
    app->save_config();
    // audio_threshold is the first number converted, so its failure is the one reported.
    QVERIFY(log_lines(*app).back().startsWith("Error saving config: audio_threshold: "));
    QVERIFY(log_lines(*app).back().size() < 200);  // the echoed text is cut short

    entry(*app, "entry_threshold")->setText("0.1");
    entry(*app, "entry_min_dur")->setText("1");
    entry(*app, "entry_max_dur")->setText("2");
    entry(*app, "entry_pre")->setText("3");
    entry(*app, "entry_post")->setText("4");
    entry(*app, "entry_mult")->setText("5");
    entry(*app, "entry_min_shorts")->setText("6");
    // Every other number is now valid. Two hundred thousand nines overflow the integer conversion,
    // so max_shorts fails.
    entry(*app, "entry_max_shorts")->setText(huge);
    app->save_config();
    QVERIFY(log_lines(*app).back().startsWith("Error saving config: max_shorts: "));
    // With every number valid, the save succeeds while the token and facecam still hold the odd
    // text.
    entry(*app, "entry_max_shorts")->setText("7");
    app->save_config();
    QCOMPARE(log_lines(*app).back(), QString("Configuration saved."));
    // The written file reads back (ASCII escapes for everything beyond ASCII).
    const Json saved = zazava::load_config("config.json").snapshot();
    // Nothing is cut, however long.
    QCOMPARE(saved["twitch_auth_token"].get<std::string>().size(),
             entry(*app, "entry_token")->text().toStdString().size());
    // Shows that the length comparison above really covers the long token.
    QVERIFY(entry(*app, "entry_token")->text().size() > 200000);
}

// A form whose new options were never touched saves the file it always saved; once an option
// is on, or already in the file, it is written after the others.
void FormTest::new_options_are_written_once_set_data() {
    // Each row has the check box and its key, the file to start from, the state to set, the state
    // expected on opening and a fragment expected in the written file. An empty fragment means
    // neither key may appear.
    QTest::addColumn<QString>("box");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<bool>("tick");
    QTest::addColumn<bool>("shown");
    QTest::addColumn<QByteArray>("written");
    // Both options run through the same four rows.
    const QList<QPair<QString, QString>> options = {{"check_highlights_only", "highlights_only"},
                                                    {"check_review", "review_highlights"}};
    for (const auto& [box, key] : options) {
        const QByteArray k = key.toUtf8();
        // Prefixes each row name with the key, so the names of the two options' rows do not clash.
        auto name = [&](const char* what) { return (key + ": " + what).toUtf8(); };
        QTest::newRow(name("absent, untouched"))
            << box << key << QByteArray("{}") << false << false << QByteArray();
        // The fragment ends with the closing brace, so the ticked option must be the last key
        // written.
        QTest::newRow(name("absent, ticked"))
            << box << key << QByteArray("{}") << true << false << ",\n    \"" + k + "\": true\n}";
        // A stored 1 opens ticked. The trailing comma shows the key keeps its first place rather
        // than moving to the end.
        QTest::newRow(name("stored on"))
            << box << key << "{\"" + k + "\": 1}" << true << true << "\"" + k + "\": true,\n";
        // An option already in the file is written again, even when it is off.
        QTest::newRow(name("stored off")) << box << key << "{\"" + k + "\": false}" << false
                                          << false << "\"" + k + "\": false,\n";
    }
}

void FormTest::new_options_are_written_once_set() {
    QFETCH(QString, box);
    QFETCH(QString, key);
    QFETCH(QByteArray, file);
    QFETCH(bool, tick);
    QFETCH(bool, shown);
    QFETCH(QByteArray, written);
    ScratchDir dir;
    write_text("config.json", file);
    auto app = make_app();
    // The helper takes a C string. toLatin1 is enough for these ASCII object names.
    QCheckBox* check = checkbox(*app, box.toLatin1().constData());
    QCOMPARE(check->isChecked(), shown);
    check->setChecked(tick);
    app->save_config();
    const QByteArray text = read_text("config.json");
    if (written.isEmpty()) {
        // Both keys are checked, so an untouched option must not bring in the other option either.
        QVERIFY(!text.contains("highlights_only"));
        QVERIFY(!text.contains("review_highlights"));
    } else {
        QVERIFY2(text.contains(written), text.constData());
    }
}

// Generates main(), which builds the application and runs every FormTest slot. The moc include is
// needed because the Q_OBJECT class is defined in this .cpp.
QTEST_MAIN(FormTest)
#include "test_gui_form.moc"
