// Helpers shared by the window's tests: a scratch working directory, files, the log pane.
#pragma once

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QPlainTextEdit>
#include <QStringList>
#include <QTemporaryDir>
#include <memory>

#include "gui/app.h"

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

// The lines of the log pane (each message ends with a line end, so the last split is empty).
inline QStringList log_lines(const zazava::App& app) {
    QStringList lines = app.textbox_log->toPlainText().split(QLatin1Char('\n'));
    if (!lines.isEmpty() && lines.back().isEmpty()) lines.pop_back();
    return lines;
}

// A window that is never shown and never opens a browser or a dialog by accident.
inline std::unique_ptr<zazava::App> make_app() {
    auto app = std::make_unique<zazava::App>();
    app->open_url_fn = [](const QUrl&) {};
    app->file_dialog_fn = [](QWidget*, const QString&, const QString&) { return QString(); };
    return app;
}

}  // namespace gui_test
