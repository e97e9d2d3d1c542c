#include "core/downloader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "core/pipeline.h"
#include "core/subprocess.h"

namespace zazava {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTwitchCookieDomain = ".twitch.tv";
constexpr const char* kFormat = "bestvideo[ext=mp4]+bestaudio[ext=m4a]/best[ext=mp4]/best";

[[noreturn]] void throw_errno(const std::string& what, const std::string& path, int error) {
    throw fs::filesystem_error(what, fs::path(path),
                               std::error_code(error, std::generic_category()));
}

// temp_cookies.txt belongs to one call: whatever way the call ends, the file goes, and so does
// one that an earlier run left behind. unlink removes a link of that name, never its target.
class TempCookiesRemover {
  public:
    TempCookiesRemover() = default;
    ~TempCookiesRemover() { ::unlink(kTempCookiesFile); }
    TempCookiesRemover(const TempCookiesRemover&) = delete;
    TempCookiesRemover& operator=(const TempCookiesRemover&) = delete;
};

// An owner-only folder for what yt-dlp writes on our behalf (its metadata, the cookie jar it
// rewrites on exit), removed with its content on every path.
class PrivateDir {
  public:
    PrivateDir() {
        std::string tmpl = (fs::temp_directory_path() / "zazava-download-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) throw_errno("cannot create a temporary folder", tmpl, errno);
        path_ = tmpl;
    }
    ~PrivateDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    PrivateDir(const PrivateDir&) = delete;
    PrivateDir& operator=(const PrivateDir&) = delete;
    std::string file(const char* name) const { return (path_ / name).string(); }

  private:
    fs::path path_;
};

// Creates `path` anew (it must not exist), readable and writable by the owner alone, and
// writes `content`. O_EXCL with O_NOFOLLOW refuses any existing entry, a link included.
void write_new_private_file(const std::string& path, const std::string& content) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throw_errno("cannot create cookie file", path, errno);
    std::size_t done = 0;
    while (done < content.size()) {
        ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int e = errno;
            ::close(fd);
            throw_errno("cannot write cookie file", path, e);
        }
        done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) throw_errno("cannot write cookie file", path, errno);
}

std::string read_whole_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw_errno("cannot read cookie file", path, errno ? errno : EIO);
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) throw_errno("cannot read cookie file", path, EIO);
    return ss.str();
}

// The configured token, or nothing. The message never quotes the value: it is a secret.
std::optional<std::string> configured_token(const Config& config) {
    std::optional<Json> value = config.get("twitch_auth_token");
    if (!value || value->is_null()) return std::nullopt;
    if (!value->is_string()) throw std::runtime_error("twitch_auth_token must be a text");
    std::string token = value->get<std::string>();
    if (token.empty()) return std::nullopt;
    // A line break or a tab would split the cookie line and let the value add cookies or
    // fields of its own; control characters are never part of a cookie value.
    for (unsigned char c : token)
        if (c < 0x20 || c == 0x7f)
            throw std::runtime_error(
                "twitch_auth_token holds a control character (line break, tab, ...), which "
                "a cookie value cannot hold");
    return token;
}

// yt-dlp reads "%" in its output templates (the -o pattern and the --print-to-file path).
std::string template_literal(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '%') out += '%';
        out += c;
    }
    return out;
}

// yt-dlp's own error line: the last "ERROR:" line of its standard error, else its last line.
std::string error_line(const ProcessResult& run) {
    std::string last;
    std::string last_error;
    std::istringstream in(run.err);
    for (std::string line; std::getline(in, line);) {
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        if (line.empty()) continue;
        last = line;
        if (line.rfind("ERROR:", 0) == 0) last_error = line;
    }
    std::string chosen = last_error.empty() ? last : last_error;
    if (chosen.rfind("ERROR: ", 0) == 0) chosen.erase(0, 7);
    if (!chosen.empty()) return chosen;
    if (run.signal != 0) return "ended by signal " + std::to_string(run.signal);
    return "exited with status " + std::to_string(run.exit_code) + " without metadata";
}

std::string redact(std::string text, const std::optional<std::string>& secret) {
    if (!secret || secret->empty()) return text;
    for (std::size_t at = text.find(*secret); at != std::string::npos;
         at = text.find(*secret, at + 5))
        text.replace(at, secret->size(), "*****");
    return text;
}

// The last non-blank line: --print-to-file appends one JSON line per finished item.
std::optional<std::string> last_line(const std::string& text) {
    std::optional<std::string> last;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.find_first_not_of(" \t\r") != std::string::npos) last = line;
    return last;
}

}  // namespace

std::string twitch_cookie_file(const std::string& token) {
    return std::string("# Netscape HTTP Cookie File\n") + kTwitchCookieDomain +
           "\tTRUE\t/\tTRUE\t2147483647\tauth-token\t" + token + "\n";
}

DownloadResult download_video(const std::string& url, const Config& config,
                              const std::string& output_folder,
                              const std::string& downloader_program) {
    TempCookiesRemover remove_temp_cookies;

    std::error_code ec;
    if (!fs::exists(fs::symlink_status(output_folder, ec))) fs::create_directories(output_folder);

    // yt-dlp rewrites the cookie file it is given when it exits, so it only ever sees a
    // private copy: cookies.txt stays as the user wrote it.
    PrivateDir private_dir;
    std::optional<std::string> cookie_copy;
    std::optional<std::string> token = configured_token(config);
    if (token) {
        std::string content = twitch_cookie_file(*token);
        if (::unlink(kTempCookiesFile) != 0 && errno != ENOENT)
            throw_errno("cannot replace cookie file", kTempCookiesFile, errno);
        write_new_private_file(kTempCookiesFile, content);
        cookie_copy = private_dir.file("cookies.txt");
        write_new_private_file(*cookie_copy, content);
    } else if (fs::exists(kUserCookiesFile, ec)) {
        cookie_copy = private_dir.file("cookies.txt");
        write_new_private_file(*cookie_copy, read_whole_file(kUserCookiesFile));
    }

    const std::string info_path = private_dir.file("info.jsonl");
    std::vector<std::string> argv = {downloader_program,
                                     "--ignore-config",
                                     "-f",
                                     kFormat,
                                     "-o",
                                     template_literal(output_folder) + "/%(id)s.%(ext)s",
                                     "--newline",
                                     "--no-warnings",
                                     "-i",
                                     "--write-subs",
                                     "--sub-langs",
                                     "all"};
    if (cookie_copy) {
        argv.push_back("--cookies");
        argv.push_back(*cookie_copy);
    }
    argv.insert(argv.end(),
                {"--print-to-file", "after_video:%()j", template_literal(info_path), "--", url});

    ProcessResult run;
    try {
        run = run_process(argv);
    } catch (const SpawnError& e) {
        if (e.error_number() == ENOENT)
            throw std::runtime_error("the downloader " + downloader_program +
                                     " is not installed; install it with "
                                     "\"sudo apt-get install yt-dlp\"");
        throw;
    }

    std::string info;
    if (fs::exists(info_path, ec)) info = read_whole_file(info_path);
    std::optional<std::string> line = last_line(info);
    if (!line) throw std::runtime_error("yt-dlp: " + redact(error_line(run), token));

    Json meta;
    try {
        meta = Json::parse(*line);
    } catch (const Json::exception& e) {
        // The parser quotes what it last read; the metadata may hold the cookie header.
        throw std::runtime_error("yt-dlp wrote metadata that cannot be read: " +
                                 redact(e.what(), token));
    }
    if (!meta.is_object()) throw std::runtime_error("yt-dlp wrote metadata that is not an object");

    const Json* filepath = nullptr;
    auto downloads = meta.find("requested_downloads");
    if (downloads != meta.end() && downloads->is_array() && !downloads->empty() &&
        downloads->front().is_object()) {
        auto fp = downloads->front().find("filepath");
        if (fp != downloads->front().end() && fp->is_string()) filepath = &*fp;
    }
    if (!filepath) throw std::runtime_error("yt-dlp reported no downloaded file");
    std::string filename = filepath->get<std::string>();
    if (!fs::exists(filename, ec))
        throw std::runtime_error("yt-dlp reported the file '" + filename +
                                 "', which does not exist");
    // yt-dlp reports an absolute path; name the file as the pattern does ("downloads/{id}.mp4"),
    // which is what the log shows and what later runs find.
    std::string named = output_folder + "/" + fs::path(filename).filename().string();
    if (fs::path(filename).is_absolute() && fs::equivalent(named, filename, ec)) filename = named;

    std::optional<std::string> chat_filename;
    if (meta.contains("requested_subtitles")) {
        std::string base = path_base(filename);
        for (const char* suffix : {".chat.json", ".rechat.json", ".json", ".en.vtt"}) {
            if (fs::exists(base + suffix, ec)) {
                chat_filename = base + suffix;
                break;
            }
        }
    }
    return {filename, chat_filename};
}

}  // namespace zazava
