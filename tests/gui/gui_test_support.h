// Helpers shared by the window's tests: a scratch working directory, files, the log pane.
#pragma once

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QStringList>
#include <QTabWidget>
#include <QTemporaryDir>
#include <memory>

#include "gui/app.h"
#include "gui/theme.h"

namespace gui_test {

// Makes a fresh temporary folder the working directory, where the window reads and writes
// config.json, and restores the previous one afterwards.
class ScratchDir {
  public:
    ScratchDir() : previous_(QDir::currentPath()) { QDir::setCurrent(dir_.path()); }
    ~ScratchDir() { QDir::setCurrent(previous_); }
    QString path() const { return dir_.path(); }

  private:
    QTemporaryDir dir_;
    QString previous_;
};

// Runs the ffmpeg program to make a fixture (`ffmpeg -nostdin -y -v error <args>`); true when
// it finished in time and succeeded.
inline bool make_media(const QStringList& args, int timeout_ms) {
    QProcess ffmpeg;
    ffmpeg.start("ffmpeg", QStringList{"-nostdin", "-y", "-v", "error"} + args);
    return ffmpeg.waitForFinished(timeout_ms) && ffmpeg.exitStatus() == QProcess::NormalExit &&
           ffmpeg.exitCode() == 0;
}

inline void write_text(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    f.open(QIODevice::WriteOnly | QIODevice::Truncate);
    f.write(bytes);
}

inline QByteArray read_text(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return {};
    return f.readAll();
}

// A widget of the window by its object name; a missing one ends the test program at once, with
// the name, rather than crashing on a null pointer.
template <class T>
T* widget(const QWidget& window, const char* name) {
    T* found = window.findChild<T*>(QString::fromLatin1(name));
    if (!found) qFatal("no %s named '%s'", T::staticMetaObject.className(), name);
    return found;
}

inline QPushButton* button(const QWidget& w, const char* name) {
    return widget<QPushButton>(w, name);
}
inline QLineEdit* entry(const QWidget& w, const char* name) {
    return widget<QLineEdit>(w, name);
}
inline QCheckBox* checkbox(const QWidget& w, const char* name) {
    return widget<QCheckBox>(w, name);
}
inline QComboBox* combo(const QWidget& w, const char* name) {
    return widget<QComboBox>(w, name);
}
inline QLabel* label(const QWidget& w, const char* name) {
    return widget<QLabel>(w, name);
}
inline QFrame* frame(const QWidget& w, const char* name) {
    return widget<QFrame>(w, name);
}
inline QTabWidget* tabs(const QWidget& w, const char* name) {
    return widget<QTabWidget>(w, name);
}
inline QPlainTextEdit* log_pane(const QWidget& w, const char* name = "textbox_log") {
    return widget<QPlainTextEdit>(w, name);
}

// The program's look (palette and style sheet), as its entry sets it; once per test program.
inline void use_program_appearance() {
    static const bool applied = [] {
        zazava::apply_dark_appearance(*qobject_cast<QApplication*>(QCoreApplication::instance()));
        return true;
    }();
    (void)applied;
}

// The lines of the log pane (each message ends with a line end, so the last split is empty).
inline QStringList log_lines(const zazava::App& app) {
    QStringList lines = log_pane(app)->toPlainText().split(QLatin1Char('\n'));
    if (!lines.isEmpty() && lines.back().isEmpty()) lines.pop_back();
    return lines;
}

// A window that is never shown and never opens a browser or a dialog by accident.
inline std::unique_ptr<zazava::App> make_app() {
    use_program_appearance();
    auto app = std::make_unique<zazava::App>();
    app->open_url_fn = [](const QUrl&) {};
    app->file_dialog_fn = [](QWidget*, const QString&, const QString&) { return QString(); };
    return app;
}

}  // namespace gui_test
