#include "core/downloader.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/files.h"
#include "core/secrets.h"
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

// A file with no name on disk (memfd), handed to yt-dlp as /dev/fd/N: the private cookie copy,
// which yt-dlp reads and rewrites on exit, and the metadata it appends. Whatever way the
// process ends, kill -9 included, nothing of it stays behind.
class MemoryFile {
  public:
    MemoryFile(const char* name, const std::string& content) {
        fd_ = ::memfd_create(name, MFD_CLOEXEC);
        if (fd_ < 0) throw_errno("cannot create an in-memory file", name, errno);
        ::fchmod(fd_, 0600);
        std::size_t done = 0;
        while (done < content.size()) {
            ssize_t n = ::write(fd_, content.data() + done, content.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                const int e = errno;
                ::close(fd_);
                throw_errno("cannot write an in-memory file", name, e);
            }
            done += static_cast<std::size_t>(n);
        }
    }
    ~MemoryFile() { ::close(fd_); }
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;

    int fd() const { return fd_; }
    std::string path() const { return "/dev/fd/" + std::to_string(fd_); }
    std::string content() const {
        std::string out;
        char buf[65536];
        for (off_t at = 0;;) {
            ssize_t n = ::pread(fd_, buf, sizeof buf, at);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw_errno("cannot read an in-memory file", path(), errno);
            if (n == 0) return out;
            out.append(buf, static_cast<std::size_t>(n));
            at += n;
        }
    }

  private:
    int fd_ = -1;
};

// Earlier versions kept the cookie copy in an owner-only /tmp/zazava-download-* folder, which a
// killed run left behind with the token inside. Such a folder of ours that no live process
// names on its command line (yt-dlp was given paths inside it) is removed.
void sweep_stale_private_dirs() {
    std::error_code ec;
    const fs::path tmp = fs::temp_directory_path(ec);
    if (ec) return;
    std::vector<fs::path> stale;
    for (fs::directory_iterator it(tmp, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.rfind("zazava-download-", 0) != 0) continue;
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
            st.st_uid != ::geteuid())
            continue;
        stale.push_back(it->path());
    }
    if (stale.empty()) return;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        std::ifstream in(it->path() / "cmdline", std::ios::binary);
        std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (cmdline.empty()) continue;
        std::erase_if(stale, [&](const fs::path& dir) {
            return cmdline.find(dir.string() + "/") != std::string::npos;
        });
    }
    for (const fs::path& dir : stale) fs::remove_all(dir, ec);
}

// Creates `path` anew (it must not exist), readable and writable by the owner alone, and
// writes `content`. O_EXCL with O_NOFOLLOW refuses any existing entry, a link included.
void write_new_private_file(const std::string& path, const std::string& content) {
    FileDescriptor fd = create_new_file(path, 0600, "cookie file");
    write_all(fd.get(), content, path);
    fd.close(path);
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

// Runs yt-dlp; a missing program is said in words the user can act on.
ProcessResult run_downloader(const std::vector<std::string>& argv, const LineSink& on_line,
                             const std::vector<int>& handed_down) {
    try {
        return run_process(argv, on_line, handed_down);
    } catch (const SpawnError& e) {
        if (e.error_number() == ENOENT)
            throw std::runtime_error("the downloader " + argv.front() +
                                     " is not installed; install it with "
                                     "\"sudo apt-get install yt-dlp\"");
        throw;
    }
}

// One line of yt-dlp's metadata. The parser quotes what it last read, and the metadata may
// hold the cookie header: the token never reaches the message.
Json parse_metadata(const std::string& line, const std::optional<std::string>& token) {
    try {
        return Json::parse(line);
    } catch (const Json::exception& e) {
        throw std::runtime_error("yt-dlp wrote metadata that cannot be read: " +
                                 redact(e.what(), token));
    }
}

// The last non-blank line: --print-to-file appends one JSON line per finished item.
std::optional<std::string> last_line(const std::string& text) {
    std::optional<std::string> last;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.find_first_not_of(" \t\r") != std::string::npos) last = line;
    return last;
}

// The line that tells the user a page held more than the one video taken from it.
std::optional<std::string> several_videos_note(const Json& meta) {
    auto playlist = meta.find("playlist");
    if (playlist == meta.end() || playlist->is_null()) return std::nullopt;
    auto count = meta.find("playlist_count");
    if (count != meta.end() && count->is_number_integer()) {
        const auto n = count->get<long long>();
        if (n <= 1) return std::nullopt;
        return "The page holds " + std::to_string(n) + " videos; only the first was downloaded.";
    }
    return std::string("The page holds several videos; only the first was downloaded.");
}

// Chooses the cookies (temp_cookies.txt for a token, else cookies.txt, else none) and returns
// in `copy` the private copy that yt-dlp gets: it rewrites the cookie file it is given when it
// exits, so it only ever sees a copy and cookies.txt stays as the user wrote it.
void prepare_cookies(const std::optional<std::string>& token, std::optional<MemoryFile>& copy) {
    std::error_code ec;
    if (token) {
        std::string content = twitch_cookie_file(*token);
        if (::unlink(kTempCookiesFile) != 0 && errno != ENOENT)
            throw_errno("cannot replace cookie file", kTempCookiesFile, errno);
        write_new_private_file(kTempCookiesFile, content);
        copy.emplace("cookies", content);
    } else if (fs::exists(kUserCookiesFile, ec)) {
        copy.emplace("cookies", read_whole_file(kUserCookiesFile));
    }
}

}  // namespace

std::string twitch_cookie_file(const std::string& token) {
    return std::string("# Netscape HTTP Cookie File\n") + kTwitchCookieDomain +
           "\tTRUE\t/\tTRUE\t2147483647\tauth-token\t" + token + "\n";
}

std::optional<double> download_fraction(std::string_view line) {
    constexpr std::string_view tag = "[download]";
    if (line.substr(0, tag.size()) != tag) return std::nullopt;
    std::size_t i = tag.size();
    while (i < line.size() && line[i] == ' ') ++i;
    const std::size_t start = i;
    while (i < line.size() && ((line[i] >= '0' && line[i] <= '9') || line[i] == '.')) ++i;
    if (i == start || i >= line.size() || line[i] != '%') return std::nullopt;
    try {
        return std::stod(std::string(line.substr(start, i - start))) / 100.0;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

DownloadResult download_video(const std::string& url, const Config& config,
                              const std::string& output_folder,
                              const std::string& downloader_program,
                              const ProgressCallback& progress) {
    TempCookiesRemover remove_temp_cookies;

    std::error_code ec;
    if (!fs::exists(fs::symlink_status(output_folder, ec))) fs::create_directories(output_folder);

    sweep_stale_private_dirs();

    // yt-dlp rewrites the cookie file it is given when it exits, so it only ever sees a
    // private copy: cookies.txt stays as the user wrote it.
    std::optional<std::string> token = configured_token(config);
    std::optional<MemoryFile> cookie_copy;
    prepare_cookies(token, cookie_copy);

    const MemoryFile info_file("metadata", "");
    std::vector<int> handed_down = {info_file.fd()};
    std::vector<std::string> argv = {downloader_program, "--ignore-config", "-f", kFormat, "-o",
                                     template_literal(output_folder) + "/%(id)s.%(ext)s",
                                     "--newline", "--no-warnings", "-i", "--write-subs",
                                     "--sub-langs", "all",
                                     // An address that names a video inside a list gets that
                                     // video; a page that is only a list, its first.
                                     "--no-playlist", "--playlist-items", "1"};
    if (cookie_copy) {
        argv.push_back("--cookies");
        argv.push_back(cookie_copy->path());
        handed_down.push_back(cookie_copy->fd());
    }
    argv.insert(argv.end(), {"--print-to-file", "after_video:%()j", info_file.path(), "--", url});

    // Every line still goes to standard output; the progress lines are measured too.
    const LineSink sink = [&progress](std::string_view line) {
        forward_to_stdout(line);
        if (progress)
            if (auto fraction = download_fraction(line))
                report_progress(progress, Progress{{}, *fraction, 0, 0});
    };
    ProcessResult run = run_downloader(argv, sink, handed_down);

    std::optional<std::string> line = last_line(info_file.content());
    if (!line) throw std::runtime_error("yt-dlp: " + redact(error_line(run), token));

    Json meta = parse_metadata(*line, token);
    if (!meta.is_object()) throw std::runtime_error("yt-dlp wrote metadata that is not an object");
    if (auto note = several_videos_note(meta)) forward_to_stdout(*note);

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
        chat_filename =
            first_existing(path_base(filename), {".chat.json", ".rechat.json", ".json", ".en.vtt"});
    }
    return {filename, chat_filename};
}

namespace {

// Read the way FFmpeg reads a local file: one stream that it can seek in.
bool streamable_protocol(const Json& format) {
    const std::string protocol = format.value("protocol", std::string());
    return protocol == "http" || protocol == "https" || protocol == "m3u8" ||
           protocol == "m3u8_native";
}

bool has_codec(const Json& format, const char* key) {
    auto it = format.find(key);
    if (it == format.end() || !it->is_string()) return false;
    return *it != "none";
}

HttpHeaders headers_of(const Json& format) {
    HttpHeaders headers;
    auto it = format.find("http_headers");
    if (it == format.end() || !it->is_object()) return headers;
    for (const auto& [name, value] : it->items())
        if (value.is_string()) headers.emplace_back(name, value.get<std::string>());
    return headers;
}

double number_or(const Json& format, const char* key, double fallback) {
    auto it = format.find(key);
    return it != format.end() && it->is_number() ? it->get<double>() : fallback;
}

}  // namespace

RemoteSource resolve_remote_source(const std::string& url, const Config& config,
                                   const std::string& downloader_program) {
    TempCookiesRemover remove_temp_cookies;
    std::optional<std::string> token = configured_token(config);
    std::optional<MemoryFile> cookie_copy;
    prepare_cookies(token, cookie_copy);
    std::vector<int> handed_down;

    std::vector<std::string> argv = {
        downloader_program, "--ignore-config",  "-J", "-f", kFormat, "--no-warnings",
        "--no-playlist",    "--playlist-items", "1"};
    if (cookie_copy) {
        argv.push_back("--cookies");
        argv.push_back(cookie_copy->path());
        handed_down.push_back(cookie_copy->fd());
    }
    argv.insert(argv.end(), {"--", url});

    // The metadata of one item; a page that answers with megabytes of it is not a VOD.
    constexpr std::size_t kMaxMetadata = 64u << 20;
    std::string out;
    bool too_long = false;
    ProcessResult run = run_downloader(
        argv,
        [&](std::string_view line) {
            if (out.size() + line.size() > kMaxMetadata) {
                too_long = true;
                return;
            }
            out.append(line);
            out += '\n';
        },
        handed_down);
    if (too_long) throw std::runtime_error("yt-dlp: the metadata of the address is too large");
    std::optional<std::string> line = last_line(out);
    if (run.exit_code != 0 || !line)
        throw std::runtime_error("yt-dlp: " + redact(error_line(run), token));

    Json meta = parse_metadata(*line, token);
    if (meta.is_object() && meta.value("_type", std::string()) == "playlist") {
        auto entries = meta.find("entries");
        if (entries == meta.end() || !entries->is_array() || entries->empty())
            throw std::runtime_error("yt-dlp found no video at the address");
        Json first = entries->front();
        meta = std::move(first);
    }
    if (!meta.is_object()) throw std::runtime_error("yt-dlp wrote metadata that is not an object");

    // A stream on air, or a VOD still being recorded, has a playlist without an end, which FFmpeg
    // cannot seek in; the whole download takes it as it always has.
    const Json live_status = meta.value("live_status", Json());
    if (meta.value("is_live", Json()) == true || live_status == "is_live" ||
        live_status == "is_upcoming")
        throw NotStreamable("the item is live, with no end to seek in yet");
    if (meta.contains("requested_formats"))
        throw NotStreamable("the chosen format is a picture and a sound stream to be merged");
    auto video_url = meta.find("url");
    if (video_url == meta.end() || !video_url->is_string())
        throw NotStreamable("yt-dlp gave no address for the chosen format");
    if (!streamable_protocol(meta))
        throw NotStreamable("the chosen format is fetched with the protocol '" +
                            meta.value("protocol", std::string("unknown")) + "'");

    RemoteSource source;
    source.id = meta.value("id", std::string());
    source.video_url = video_url->get<std::string>();
    source.video_headers = headers_of(meta);
    source.audio_url = source.video_url;
    source.audio_headers = source.video_headers;

    // The audio-only rendition with the highest bit rate, when there is one.
    const Json* best_audio = nullptr;
    auto formats = meta.find("formats");
    if (formats != meta.end() && formats->is_array()) {
        for (const Json& f : *formats) {
            if (!f.is_object() || has_codec(f, "vcodec") || !has_codec(f, "acodec") ||
                !streamable_protocol(f) || !f.contains("url") || !f["url"].is_string())
                continue;
            const double rate = number_or(f, "abr", number_or(f, "tbr", 0.0));
            if (!best_audio ||
                rate > number_or(*best_audio, "abr", number_or(*best_audio, "tbr", 0.0)))
                best_audio = &f;
        }
    }
    if (best_audio) {
        source.audio_url = (*best_audio)["url"].get<std::string>();
        source.audio_headers = headers_of(*best_audio);
        source.separate_audio = true;
    }
    return source;
}

}  // namespace zazava
