// The settings grid of the main window: its rows, help markers, filling from the record and
// Save Config.
#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <exception>

#include "gui/app.h"
#include "gui/theme.h"
#include "gui/tooltip.h"

namespace zazava {

// Finds the help text by an exact, case-sensitive match of the title against a fixed table,
// checked in table order. The stored UTF-8 text is decoded on return. A title with no entry gives
// an empty string, so its marker would show only the bracketed title that add_help builds.
QString help_text(const QString& title) {
    // The keys must match, character for character, the titles that create_settings_form passes to
    // its help lambda. They are compared as Latin-1 and must stay plain ASCII. The texts may hold
    // any UTF-8.
    static const std::pair<const char*, const char*> texts[] = {
        {"Audio Threshold",
         "Définit le volume minimum pour qu'un son soit détecté.\n"
         "\n"
         "Conseil : 0.05 est une bonne base. Augmentez si le logiciel capture trop de bruits de "
         "fond (souffle, clavier). Baissez si le streamer parle doucement."},
        {"Min Duration",
         "La durée minimale d'un clip. Si un moment fort est trop court, il sera automatiquement "
         "étendu pour atteindre cette durée.\n"
         "\n"
         "Conseil : Visez 15s à 30s pour les Shorts/TikTok."},
        {"Max Duration",
         "La durée maximale autorisée. Si un clip dépasse cette durée, il sera coupé pour ne "
         "garder que le meilleur moment (centré sur le pic).\n"
         "\n"
         "Conseil : Ne dépassez pas 60s pour rester dans le format Short."},
        {"Smart Audio",
         "Active une analyse intelligente qui privilégie la voix humaine (fréquences vocales) et "
         "ignore les bruits constants (musique, ventilateur).\n"
         "\n"
         "Conseil : LAISSEZ ACTIVÉ pour du gameplay commenté."},
        {"Pre-Roll",
         "Combien de secondes INCLURE avant le moment le plus fort (le cri/rire).\n"
         "\n"
         "Conseil : 3 à 5 secondes permettent d'avoir le contexte (pourquoi il crie ?)."},
        {"Post-Roll",
         "Combien de secondes INCLURE après le moment le plus fort.\n"
         "\n"
         "Conseil : 3 à 5 secondes pour avoir la réaction ou le retour au calme."},
        {"Sensitivity",
         "À quel point le son doit être fort par rapport à la moyenne pour être détecté.\n"
         "2.5 = Le son doit être 2.5x plus fort que le bruit ambiant.\n"
         "\n"
         "Conseil : Si vous manquez des clips, descendez à 2.0. Si vous avez trop de faux "
         "positifs, montez à 3.0."},
        {"Min Shorts",
         "Garantie un nombre minimum de clips. Si le logiciel n'en trouve pas assez avec vos "
         "réglages, il va automatiquement devenir plus sensible (baisser le multiplicateur) "
         "jusqu'à trouver ce nombre.\n"
         "\n"
         "Conseil : Mettez 1 ou 2 pour être sûr d'avoir un résultat."},
        {"Max Shorts",
         "Le nombre maximum de fichiers à générer. Le logiciel gardera uniquement les moments "
         "avec les scores les plus élevés.\n"
         "\n"
         "Conseil : 10 ou 15 est suffisant."},
        {"Highlights Only",
         "Pour une adresse de VOD : au lieu de télécharger toute la vidéo, le logiciel écoute "
         "seulement la piste audio en ligne, puis ne récupère que les quelques minutes de vidéo "
         "autour de chaque clip. Les clips sont identiques, en une fraction du temps et de "
         "l'espace disque.\n"
         "\n"
         "Conseil : ACTIVEZ-LE pour les longues VODs. Sans effet sur un fichier local."},
        {"Review Highlights",
         "Après l'analyse, la génération s'arrête et affiche les moments trouvés (vignette, "
         "début, fin, durée, score), cochés comme le logiciel les garderait. Décochez, cochez "
         "ou ajustez le début et la fin (en secondes), puis cliquez sur « Render selected » : "
         "seuls les moments cochés sont rendus. STOP annule.\n"
         "\n"
         "Conseil : ACTIVEZ-LE pour ne pas attendre le rendu de clips inutiles. Sans effet en "
         "ligne de commande."},
    };
    // The first matching entry wins, so a duplicated title would always return the earlier text.
    for (const auto& [t, text] : texts)
        if (title == QLatin1String(t)) return QString::fromUtf8(text);
    return QString();
}

namespace {

// A field's text as an error message shows it: quoted, long texts cut short.
std::string quoted(const std::string& text) {
    // The limit counts bytes, not characters. A 70-byte ASCII text keeps its first 60 bytes and
    // gains "..." inside the quotes.
    constexpr std::size_t kShown = 60;
    if (text.size() <= kShown) return "'" + text + "'";
    // Byte 60 always exists here because the text is longer than 60 bytes. If it is a UTF-8
    // continuation byte (10xxxxxx), the cut moves back to the character's lead byte, so a
    // multi-byte character is dropped whole rather than split. For example, if a two-byte
    // character fills bytes 59 and 60, the cut becomes 59.
    std::size_t cut = kShown;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;  // UTF-8
    return "'" + text.substr(0, cut) + "...'";
}

// The field text is passed to parse_double_text as UTF-8. A rejected text throws ConfigError
// naming the config key, and save_config catches it, logs it and stops the save.
double read_double(const char* key, const QString& field) {
    const std::string text = field.toStdString();
    if (auto value = parse_double_text(text)) return *value;
    throw ConfigError(std::string(key) + ": " + quoted(text) + " is not a number");
}

// Tries parse_integer_text first and only looks further when that fails, to choose between two
// error messages.
std::int64_t read_integer(const char* key, const QString& field) {
    const std::string text = field.toStdString();
    if (auto value = parse_integer_text(text)) return *value;
    // Digits that only fail by their size get their own message.
    const QString digits = field.trimmed();
    // A blank or all-space field starts as false, so it can never get the range message.
    bool only_digits = !digits.isEmpty();
    for (QChar c : digits)
        if (!(c.isDigit() || c == QLatin1Char('_') || c == QLatin1Char('+') ||
              c == QLatin1Char('-')))
            only_digits = false;
    // The range message needs both checks: only digit-like characters, and a text that still reads
    // as a number when parsed as a double.
    if (only_digits && parse_double_text(text))
        throw ConfigError(std::string(key) + ": " + quoted(text) +
                          " is out of range for a whole number");
    throw ConfigError(std::string(key) + ": " + quoted(text) + " is not a whole number");
}

}  // namespace

// Sets the maximum length to kNoLengthLimit in place of QLineEdit's own default. The "entry"
// property is what the QLineEdit[entry="true"] rule of app_style_sheet selects on.
QLineEdit* App::create_entry(QWidget* parent) {
    auto* entry = new QLineEdit(parent);
    entry->setMaxLength(kNoLengthLimit);
    entry->setProperty("entry", true);  // themed by the application's style sheet
    return entry;
}

// Puts a "?" marker in the given cell with a ToolTip showing "[title]" on its first line and the
// text below.
void App::add_help(QWidget* parent, int row, int col, const QString& title, const QString& text) {
    auto* marker = new QLabel(QStringLiteral("?"), parent);
    marker->setObjectName(QStringLiteral("help_marker"));
    marker->setFixedSize(20, 20);
    marker->setAlignment(Qt::AlignCenter);
    marker->setCursor(Qt::PointingHandCursor);
    // The static_cast assumes the parent's layout is a QGridLayout and is already set.
    // create_settings_form builds its grid before any help call.
    auto* grid = static_cast<QGridLayout*>(parent->layout());
    grid->addWidget(marker, row, col, Qt::AlignCenter);
    new ToolTip(marker, QLatin1Char('[') + title + QStringLiteral("]\n") + text);
}

// Builds the settings grid in three columns: labels (or full-width checkboxes) in column 0, fields
// in column 1, help markers in column 2. The rows run from 0 to 12. Each field starts from the
// record's value, or from a literal default when the key is absent.
void App::create_settings_form() {
    auto* grid = new QGridLayout(frame_settings);
    grid->setContentsMargins(0, 0, 0, 0);
    // Labels and fields keep 10 px left and right, and 4 px above and below: with the rows of
    // the later options the whole form still fits above the log in the window's first size.
    grid->setHorizontalSpacing(20);
    grid->setVerticalSpacing(8);
    // Only the field column stretches, so labels and markers keep their natural width when the
    // window widens.
    grid->setColumnStretch(1, 1);

    // A stored value is shown through display_text. The given literal appears only when the key is
    // missing from the record.
    auto text_of = [this](const char* key, const char* shown_when_missing) {
        auto value = config->get(key);
        return value ? QString::fromStdString(display_text(*value))
                     : QString::fromUtf8(shown_when_missing);
    };
    // A stored value goes through as_flag. when_missing applies only when the key is absent.
    auto ticked = [this](const char* key, bool when_missing) {
        auto value = config->get(key);
        return value ? as_flag(*value) : when_missing;
    };
    // The member is passed by reference to a pointer, so the App field itself ends up holding the
    // new widget.
    auto label = [&](QLabel*& member, const char* name, const char* text, int row) {
        member = new QLabel(QString::fromUtf8(text), frame_settings);
        member->setObjectName(QString::fromUtf8(name));
        grid->addWidget(member, row, 0, Qt::AlignRight | Qt::AlignVCenter);
    };
    auto entry = [&](QLineEdit*& member, const char* name, const char* key,
                     const char* shown_when_missing, int row) {
        member = create_entry(frame_settings);
        member->setObjectName(QString::fromUtf8(name));
        member->setText(text_of(key, shown_when_missing));
        grid->addWidget(member, row, 1);
    };
    // Checkboxes span columns 0 and 1, centred. With when_missing defaulting to true, Smart Audio
    // and chat analysis start ticked when their keys are absent.
    auto check = [&](QCheckBox*& member, const char* name, const char* text, const char* key,
                     int row, bool when_missing = true) {
        member = new QCheckBox(QString::fromUtf8(text), frame_settings);
        member->setObjectName(QString::fromUtf8(name));
        member->setChecked(ticked(key, when_missing));
        member->setContentsMargins(0, 5, 0, 5);
        grid->addWidget(member, row, 0, 1, 2, Qt::AlignCenter);
    };
    // The title serves both as the ToolTip heading and as the key for help_text, so it must match
    // a table entry exactly.
    auto help = [&](int row, const char* title) {
        const QString t = QString::fromUtf8(title);
        add_help(frame_settings, row, 2, t, help_text(t));
    };

    label(lbl_thresh, "lbl_thresh", "Audio Threshold (0.01 - 0.5):", 0);
    entry(entry_threshold, "entry_threshold", "audio_threshold", "0.05", 0);
    help(0, "Audio Threshold");

    label(lbl_mindur, "lbl_mindur", "Min Duration (s):", 1);
    entry(entry_min_dur, "entry_min_dur", "min_duration", "10.0", 1);
    help(1, "Min Duration");

    label(lbl_maxdur, "lbl_maxdur", "Max Duration (s):", 2);
    entry(entry_max_dur, "entry_max_dur", "max_duration", "60.0", 2);
    help(2, "Max Duration");

    check(check_smart, "check_smart", "Smart Audio (Voice Filter + Relative Peak)", "smart_audio",
          3);
    help(3, "Smart Audio");

    label(lbl_pre, "lbl_pre", "Pre-Roll (sec before peak):", 4);
    entry(entry_pre, "entry_pre", "pre_roll", "10.0", 4);
    help(4, "Pre-Roll");

    label(lbl_post, "lbl_post", "Post-Roll (sec after peak):", 5);
    entry(entry_post, "entry_post", "post_roll", "5.0", 5);
    help(5, "Post-Roll");

    label(lbl_mult, "lbl_mult", "Sensitivity (Multiplier x Avg):", 6);
    entry(entry_mult, "entry_mult", "audio_multiplier", "2.5", 6);
    help(6, "Sensitivity");

    // Unlike the other option rows, the facecam row has no help marker.
    label(lbl_facecam, "lbl_facecam", "Facecam Position:", 7);
    combo_facecam = new QComboBox(frame_settings);
    combo_facecam->setObjectName(QStringLiteral("combo_facecam"));
    // Because the combo is editable, any typed text is accepted. NoInsert keeps that text out of
    // the list of five items.
    combo_facecam->setEditable(true);
    combo_facecam->lineEdit()->setMaxLength(kNoLengthLimit);
    combo_facecam->setInsertPolicy(QComboBox::NoInsert);
    combo_facecam->addItems({QStringLiteral("None"), QStringLiteral("Top-Left"),
                             QStringLiteral("Top-Right"), QStringLiteral("Bottom-Left"),
                             QStringLiteral("Bottom-Right")});
    // On an editable combo, a stored position that matches no item still appears as the combo's
    // text.
    combo_facecam->setCurrentText(text_of("facecam_position", "None"));
    grid->addWidget(combo_facecam, 7, 1);

    label(lbl_min_shorts, "lbl_min_shorts", "Min Shorts (Auto-Lower Sensitivity):", 8);
    entry(entry_min_shorts, "entry_min_shorts", "min_shorts", "1", 8);
    help(8, "Min Shorts");

    label(lbl_max_shorts, "lbl_max_shorts", "Max Shorts Limit (Top Score):", 9);
    entry(entry_max_shorts, "entry_max_shorts", "max_shorts", "10", 9);
    help(9, "Max Shorts");

    // Chat analysis gets a plain tooltip on the checkbox instead of a "?" marker in column 2.
    check(check_chat, "check_chat", "Use Chat Analysis (Experimental)", "use_chat_analysis", 10);
    check_chat->setToolTip(QString::fromUtf8(
        "Mesure l'activité du chat et l'indique dans le journal ; le choix des clips repose "
        "toujours sur l'audio.\n"
        "\n"
        "VOD Twitch : si le téléchargement n'apporte pas le replay du chat, il est récupéré "
        "auprès de Twitch et enregistré à côté de la vidéo ({id}.chat.json). Fichier local : "
        "un chat du même nom (.json, .chat.json, .rechat.json) est utilisé s'il existe.\n"
        "\n"
        "En cas d'échec, un avertissement [WARN] s'affiche et la génération continue avec "
        "l'audio seul."));

    // The last two options pass false, so they start unticked when their keys are missing.
    check(check_highlights_only, "check_highlights_only",
          "Fetch only the highlights (no full download)", "highlights_only", 11, false);
    help(11, "Highlights Only");

    check(check_review, "check_review", "Review highlights before rendering", "review_highlights",
          12, false);
    help(12, "Review Highlights");
}

// Copies every field into the in-memory config and only then writes the file. Any std::exception
// raised in the block is logged, and the file is not written at all.
void App::save_config() {
    try {
        // In this order; a failing field stops the save and leaves the later keys untouched.
        config->set("twitch_auth_token", entry_token->text().toStdString());
        // Numeric fields go through read_double and read_integer. A bad min_duration, for example,
        // throws after the token and audio_threshold have already been set in memory.
        config->set("audio_threshold", read_double("audio_threshold", entry_threshold->text()));
        config->set("min_duration", read_double("min_duration", entry_min_dur->text()));
        config->set("max_duration", read_double("max_duration", entry_max_dur->text()));
        config->set("smart_audio", check_smart->isChecked());
        config->set("pre_roll", read_double("pre_roll", entry_pre->text()));
        config->set("post_roll", read_double("post_roll", entry_post->text()));
        config->set("audio_multiplier", read_double("audio_multiplier", entry_mult->text()));
        config->set("use_chat_analysis", check_chat->isChecked());
        config->set("facecam_position", combo_facecam->currentText().toStdString());
        config->set("min_shorts", read_integer("min_shorts", entry_min_shorts->text()));
        config->set("max_shorts", read_integer("max_shorts", entry_max_shorts->text()));
        // Written once it is on or already in the file: an untouched form keeps the file as
        // it always was.
        if (check_highlights_only->isChecked() || config->contains("highlights_only"))
            config->set("highlights_only", check_highlights_only->isChecked());
        if (check_review->isChecked() || config->contains("review_highlights"))
            config->set("review_highlights", check_review->isChecked());
        // This is reached only when every field above has been accepted.
        write_config(*config, config_file);
    } catch (const std::exception& e) {
        log(QStringLiteral("Error saving config: ") + QString::fromStdString(e.what()));
        return;
    }
    log(QStringLiteral("Configuration saved."));
}

}  // namespace zazava
