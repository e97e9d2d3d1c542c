// The vertical clip renderer: layout geometry, rendered sizes, picture content, the cut's frame
// accuracy and sound sync (read back from the written file), sources without sound, errors with
// their clean-up, and the console interrupt.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/editor.h"
#include "core/interrupt.h"
#include "core/media.h"
#include "core/media_render.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using namespace test_support;
using zazava::ClipLayout;
using zazava::compute_layout;
using zazava::PixelRect;
using zazava::process_clip;

namespace {

// --- probing and decoding the written clip with the ffmpeg tools ---

struct StreamInfo {
    std::string codec;
    int width = 0;
    int height = 0;
    std::string frame_rate;
    int sample_rate = 0;
    double start = NAN;
    double duration = NAN;
    long frames = -1;
};

struct ProbeInfo {
    std::optional<StreamInfo> video;
    std::optional<StreamInfo> audio;
};

double number_of(const nlohmann::json& j, const char* key) {
    return j.contains(key) ? std::stod(j[key].get<std::string>()) : NAN;
}

ProbeInfo probe(const fs::path& file) {
    CommandResult r = run_command({"ffprobe", "-v", "error", "-show_entries",
                                   "stream=codec_type,codec_name,width,height,r_frame_rate,"
                                   "sample_rate,start_time,duration,nb_frames",
                                   "-of", "json", file.string()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    ProbeInfo info;
    const nlohmann::json parsed = nlohmann::json::parse(r.out);
    for (const auto& s : parsed["streams"]) {
        StreamInfo si;
        si.codec = s.value("codec_name", "");
        si.width = s.value("width", 0);
        si.height = s.value("height", 0);
        si.frame_rate = s.value("r_frame_rate", "");
        if (s.contains("sample_rate"))
            si.sample_rate = std::stoi(s["sample_rate"].get<std::string>());
        si.start = number_of(s, "start_time");
        si.duration = number_of(s, "duration");
        if (s.contains("nb_frames")) si.frames = std::stol(s["nb_frames"].get<std::string>());
        if (s.value("codec_type", "") == "video") info.video = si;
        if (s.value("codec_type", "") == "audio") info.audio = si;
    }
    return info;
}

// One decoded picture as RGB.
struct Picture {
    int width = 0;
    int height = 0;
    std::string rgb;
    std::array<int, 3> at(int x, int y) const {
        const size_t i = (size_t(y) * width + x) * 3;
        return {static_cast<unsigned char>(rgb[i]), static_cast<unsigned char>(rgb[i + 1]),
                static_cast<unsigned char>(rgb[i + 2])};
    }
};

Picture first_picture(const fs::path& clip) {
    ProbeInfo info = probe(clip);
    Picture p;
    p.width = info.video->width;
    p.height = info.video->height;
    CommandResult r = run_command({"ffmpeg", "-v", "error", "-nostdin", "-i", clip.string(),
                                   "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    p.rgb = r.out;
    EXPECT_EQ(p.rgb.size(), size_t(p.width) * p.height * 3);
    return p;
}

// Mean luma (the Y plane as coded) of every frame of the clip.
std::vector<double> frame_lumas(const fs::path& clip) {
    ProbeInfo info = probe(clip);
    const size_t size = size_t(info.video->width) * info.video->height;
    const size_t frame_size = size * 3 / 2;  // even sizes: Y, then quarter-size U and V
    CommandResult r = run_command({"ffmpeg", "-v", "error", "-nostdin", "-i", clip.string(), "-map",
                                   "0:v", "-f", "rawvideo", "-pix_fmt", "yuv420p", "-"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::vector<double> means;
    for (size_t off = 0; off + frame_size <= r.out.size(); off += frame_size) {
        double sum = 0;
        for (size_t i = 0; i < size; ++i) sum += static_cast<unsigned char>(r.out[off + i]);
        means.push_back(sum / size);
    }
    return means;
}

// The clip's sound, mixed to mono, as 16-bit samples at its own rate.
std::vector<int16_t> sound_samples(const fs::path& clip) {
    CommandResult r = run_command({"ffmpeg", "-v", "error", "-nostdin", "-i", clip.string(), "-map",
                                   "0:a", "-ac", "1", "-f", "s16le", "-"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::vector<int16_t> s(r.out.size() / 2);
    std::memcpy(s.data(), r.out.data(), s.size() * 2);
    return s;
}

void expect_colour(const Picture& p, int x, int y, std::array<int, 3> want,
                   const std::string& where) {
    const auto got = p.at(x, y);
    for (int c = 0; c < 3; ++c)
        EXPECT_NEAR(got[c], want[c], 40) << where << " at (" << x << ", " << y << "): got "
                                         << got[0] << "," << got[1] << "," << got[2];
}

// Each test runs in its own folder, which is the working directory, so that the renderer's
// temporary sound file lands there and can be looked for.
class EditorTest : public ::testing::Test {
  protected:
    TempDir dir;
    ScopedChdir cd{dir.path()};
    fs::path at(const std::string& name) const { return dir / name; }
    bool temp_audio_left() const { return fs::exists(dir / zazava::kTempAudioFile); }
};

}  // namespace

// --- geometry: the worked examples and edge cases, in whole even pixels ---

struct GeometryCase {
    int w, h;
    std::string position;
    bool facecam;
    PixelRect rect;  // facecam rectangle, or the plain window
    int out_w, out_h;
};

class Geometry : public ::testing::TestWithParam<GeometryCase> {};

TEST_P(Geometry, MatchesTheLayoutRules) {
    const GeometryCase& c = GetParam();
    const ClipLayout l = compute_layout(c.w, c.h, c.position);
    EXPECT_EQ(l.facecam, c.facecam);
    EXPECT_EQ(c.facecam ? l.facecam_rect : l.window, c.rect);
    EXPECT_EQ(l.out_w, c.out_w);
    EXPECT_EQ(l.out_h, c.out_h);
    EXPECT_EQ(l.out_w % 2, 0);
    EXPECT_EQ(l.out_h % 2, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Geometry,
    ::testing::Values(
        // 1920x1080 in every corner: 640 x 360 at the corner.
        GeometryCase{1920, 1080, "Top-Left", true, {0, 0, 640, 360}, 1080, 1920},
        GeometryCase{1920, 1080, "Top-Right", true, {1280, 0, 640, 360}, 1080, 1920},
        GeometryCase{1920, 1080, "Bottom-Left", true, {0, 720, 640, 360}, 1080, 1920},
        GeometryCase{1920, 1080, "Bottom-Right", true, {1280, 720, 640, 360}, 1080, 1920},
        // 426 x 239 at (854, 481); the top row goes down to an even 480 for 4:2:0.
        GeometryCase{1280, 720, "Bottom-Right", true, {854, 480, 426, 239}, 1080, 1920},
        // Only the exact text "None" or nothing gives the plain layout; "none" is the top left.
        GeometryCase{1920, 1080, "none", true, {0, 0, 640, 360}, 1080, 1920},
        GeometryCase{1920, 1080, "Centre", true, {0, 0, 640, 360}, 1080, 1920},
        GeometryCase{1920, 1080, "", false, {656, 0, 608, 1080}, 608, 1080},
        // Plain: 607.5 -> 608 wide; 405 -> 406 (halves up), its left edge 437 -> 436.
        GeometryCase{1920, 1080, "None", false, {656, 0, 608, 1080}, 608, 1080},
        GeometryCase{1280, 720, "None", false, {436, 0, 406, 720}, 406, 720},
        // Exactly 9:16 takes the second branch: the whole frame.
        GeometryCase{720, 1280, "None", false, {0, 0, 720, 1280}, 720, 1280},
        GeometryCase{1080, 2400, "None", false, {0, 240, 1080, 1920}, 1080, 1920},
        // Portrait facecam: 360 x 202; a tiny source keeps its whole 540-row facecam band.
        GeometryCase{1080, 1920, "Top-Left", true, {0, 0, 360, 202}, 1080, 1920},
        GeometryCase{32, 18, "Top-Left", true, {0, 0, 10, 5}, 1080, 1884},
        GeometryCase{32, 18, "None", false, {10, 0, 10, 18}, 10, 18}));

TEST(GeometryDetails, FacecamBandAndGameplayWindowOf1920x1080) {
    const ClipLayout l = compute_layout(1920, 1080, "Top-Right");
    EXPECT_EQ(l.facecam_scaled_h, 608);                        // 607.5
    EXPECT_EQ(l.facecam_band, (PixelRect{0, 16, 1080, 576}));  // rows 15.75 to 591.75
    EXPECT_EQ(l.gameplay_scaled_w, 2390);                      // 2389.33
    EXPECT_EQ(l.gameplay_crop_x, 654);                         // 654.67
    EXPECT_EQ(l.gameplay_pad_x, 0);
}

TEST(GeometryDetails, PortraitGameplayIsCentredOnBlack) {
    const ClipLayout l = compute_layout(1080, 1920, "Bottom-Right");
    EXPECT_EQ(l.gameplay_scaled_w, 756);
    EXPECT_EQ(l.gameplay_pad_x, 162);
    EXPECT_EQ(l.facecam_rect, (PixelRect{720, 1718, 360, 202}));
}

// --- rendered sizes, frame rate, codecs and durations, for the sizes of the layout table ---

struct SizeCase {
    const char* name;
    int w, h;
    std::string position;
    int out_w, out_h;
};

class RenderedSize : public EditorTest, public ::testing::WithParamInterface<SizeCase> {
  protected:
    static void SetUpTestSuite() { sources_ = new TempDir(); }
    static void TearDownTestSuite() {
        delete sources_;
        sources_ = nullptr;
    }
    // One source per size, made for the first case that needs it.
    static fs::path source(int w, int h) {
        const std::string size = std::to_string(w) + "x" + std::to_string(h);
        const fs::path path = *sources_ / (size + ".mp4");
        if (!fs::exists(path))
            make_media({"-f", "lavfi", "-i", "testsrc2=s=" + size + ":r=10:d=1.2", "-f", "lavfi",
                        "-i", "sine=f=440:r=48000:d=1.2", "-c:v", "libx264", "-preset", "ultrafast",
                        "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", path.string()});
        return path;
    }
    static TempDir* sources_;
};

TempDir* RenderedSize::sources_ = nullptr;

TEST_P(RenderedSize, HasTheLayoutSizeRateCodecsAndDuration) {
    const SizeCase& c = GetParam();
    process_clip(source(c.w, c.h).string(), 0.3, 0.8, at("clip.mp4").string(), c.position);

    ProbeInfo info = probe(at("clip.mp4"));
    ASSERT_TRUE(info.video && info.audio);
    EXPECT_EQ(info.video->codec, "h264");
    EXPECT_EQ(info.audio->codec, "aac");
    EXPECT_EQ(info.video->width, c.out_w);
    EXPECT_EQ(info.video->height, c.out_h);
    EXPECT_EQ(info.video->frame_rate, "10/1");
    EXPECT_EQ(info.video->frames, 5);
    EXPECT_NEAR(info.video->duration, 0.5, 0.1 + 1e-6);
    EXPECT_NEAR(info.audio->duration, 0.5, 1024.0 / 48000);
    EXPECT_NEAR(info.video->start, 0.0, 1e-6);
    EXPECT_NEAR(info.audio->start, 0.0, 1e-6);
    EXPECT_FALSE(temp_audio_left());
}

INSTANTIATE_TEST_SUITE_P(
    Table, RenderedSize,
    ::testing::Values(SizeCase{"Landscape1080pPlain", 1920, 1080, "None", 608, 1080},
                      SizeCase{"Landscape1080pBottomLeft", 1920, 1080, "Bottom-Left", 1080, 1920},
                      SizeCase{"Landscape720pPlain", 1280, 720, "None", 406, 720},
                      SizeCase{"Landscape720pBottomRight", 1280, 720, "Bottom-Right", 1080, 1920},
                      SizeCase{"Exact9by16Plain", 720, 1280, "", 720, 1280},
                      SizeCase{"TallPortraitPlain", 1080, 2400, "None", 1080, 1920},
                      SizeCase{"PortraitFacecam", 1080, 1920, "Top-Right", 1080, 1920},
                      SizeCase{"TinyFacecam", 32, 18, "Top-Left", 1080, 1884},
                      SizeCase{"TinyPlain", 32, 18, "None", 10, 18}),
    [](const auto& info) { return std::string(info.param.name); });

// --- content: the chosen corner fills the facecam band, the picture's centre the gameplay ---

namespace {

constexpr std::array<int, 3> kRed{255, 0, 0}, kGreen{0, 255, 0}, kBlue{0, 0, 255},
    kYellow{255, 255, 0}, kGrey{128, 128, 128}, kWhite{255, 255, 255};

// 1920x1080 grey with the four 640x360 corners red, green, blue and yellow (top-left, top-right,
// bottom-left, bottom-right) and a 200x200 white square in the centre.
const fs::path& corner_source() {
    static TempDir holder;
    static const fs::path path = holder / "corners.mp4";
    if (!fs::exists(path)) {
        make_media({"-f", "lavfi", "-i", "color=c=0x808080:s=1920x1080:r=10:d=1", "-vf",
                    "drawbox=x=0:y=0:w=640:h=360:c=red:t=fill,"
                    "drawbox=x=1280:y=0:w=640:h=360:c=lime:t=fill,"
                    "drawbox=x=0:y=720:w=640:h=360:c=blue:t=fill,"
                    "drawbox=x=1280:y=720:w=640:h=360:c=yellow:t=fill,"
                    "drawbox=x=860:y=440:w=200:h=200:c=white:t=fill",
                    "-c:v", "libx264", "-preset", "ultrafast", "-qp", "0", "-pix_fmt", "yuv420p",
                    path.string()});
    }
    return path;
}

}  // namespace

struct CornerCase {
    const char* position;
    std::array<int, 3> colour;
};

class FacecamContent : public EditorTest, public ::testing::WithParamInterface<CornerCase> {};

TEST_P(FacecamContent, BandShowsTheCornerAndGameplayTheCentre) {
    const CornerCase& c = GetParam();
    process_clip(corner_source().string(), 0.2, 0.5, at("clip.mp4").string(), c.position);
    const Picture p = first_picture(at("clip.mp4"));
    ASSERT_EQ(p.width, 1080);
    ASSERT_EQ(p.height, 1920);
    // The whole facecam band, edges included, comes from the coloured corner.
    for (auto [x, y] : {std::pair{540, 288}, {24, 24}, {1056, 24}, {24, 552}, {1056, 552}})
        expect_colour(p, x, y, c.colour, std::string("facecam band of ") + c.position);
    // Gameplay: the centre of the picture in the centre of its band; grey on either side of it
    // (the 200-pixel square becomes 249 pixels wide at 1344 rows).
    expect_colour(p, 540, 576 + 672, kWhite, "gameplay centre");
    expect_colour(p, 540 - 200, 576 + 672, kGrey, "gameplay left of centre");
    expect_colour(p, 540 + 200, 576 + 672, kGrey, "gameplay right of centre");
}

INSTANTIATE_TEST_SUITE_P(Corners, FacecamContent,
                         ::testing::Values(CornerCase{"Top-Left", kRed},
                                           CornerCase{"Top-Right", kGreen},
                                           CornerCase{"Bottom-Left", kBlue},
                                           CornerCase{"Bottom-Right", kYellow}),
                         [](const auto& info) {
                             std::string n = info.param.position;
                             n.erase(std::remove(n.begin(), n.end(), '-'), n.end());
                             return n;
                         });

TEST_F(EditorTest, PlainWindowIsTheCentreAtTheSourceScale) {
    process_clip(corner_source().string(), 0.2, 0.5, at("clip.mp4").string(), "None");
    const Picture p = first_picture(at("clip.mp4"));
    ASSERT_EQ(p.width, 608);
    ASSERT_EQ(p.height, 1080);
    // The white square (source columns 860 to 1059) lies at columns 204 to 403 of the window
    // starting at source column 656: find its edges on the middle row.
    int first = -1, last = -1;
    for (int x = 0; x < p.width; ++x)
        if (p.at(x, 540)[0] > 192 && p.at(x, 540)[2] > 192) {
            if (first < 0) first = x;
            last = x;
        }
    EXPECT_NEAR(first, 204, 1);
    EXPECT_NEAR(last, 403, 1);
    expect_colour(p, 304, 540, kWhite, "centre");
    expect_colour(p, 4, 4, kGrey, "top left, between the corners");
}

// --- the cut: frame accuracy and sound sync, read back from the written clip ---

namespace {

constexpr double kFps = 30.0;

// 20 s at 30 fps with a key frame every 2 s and B-frames. Frame n has luma 20 + 2 (n mod 100);
// the sound (44.1 kHz) is silent but for 100 ms tones of 1 kHz starting at 3.0, 15.0 and 19.0 s.
const fs::path& sync_source() {
    static TempDir holder;
    static const fs::path path = holder / "sync.mp4";
    if (!fs::exists(path)) {
        make_media({"-f", "lavfi", "-i",
                    "color=c=black:s=160x90:r=30:d=20,format=yuv420p,"
                    "geq=lum='20+2*mod(N\\,100)':cb=128:cr=128",
                    "-f", "lavfi", "-i",
                    "aevalsrc='0.5*sin(2*PI*1000*t)*(between(t\\,3\\,3.1)+between(t\\,15\\,15.1)"
                    "+between(t\\,19\\,19.1))':s=44100:d=20",
                    "-c:v", "libx264", "-g", "60", "-c:a", "aac", "-shortest", path.string()});
    }
    return path;
}

}  // namespace

struct CutCase {
    const char* name;
    double start, end;
    double tone;  // source time of a tone inside the range
};

class Cut : public EditorTest, public ::testing::WithParamInterface<CutCase> {};

TEST_P(Cut, IsFrameAccurateAndKeepsSoundWithPicture) {
    const CutCase& c = GetParam();
    process_clip(sync_source().string(), c.start, c.end, at("clip.mp4").string(), "None");
    const double length = c.end - c.start;

    ProbeInfo info = probe(at("clip.mp4"));
    ASSERT_TRUE(info.video && info.audio);
    EXPECT_EQ(info.video->frame_rate, "30/1");
    EXPECT_EQ(info.audio->sample_rate, 44100);
    const double audio_frame = 1024.0 / 44100;
    // Starts at 0, lasts the range within one frame; sound and picture start and end together.
    EXPECT_NEAR(info.video->start, 0.0, 1e-6);
    EXPECT_NEAR(info.audio->start, 0.0, 1e-6);
    EXPECT_NEAR(info.video->duration, length, 1.0 / kFps);
    EXPECT_NEAR(info.audio->duration, length, audio_frame);
    EXPECT_NEAR(info.video->start + info.video->duration, info.audio->start + info.audio->duration,
                audio_frame);

    // Clip frame i shows the source frame nearest to start + i / fps; at a tie, the one on
    // screen at that time.
    const std::vector<double> lumas = frame_lumas(at("clip.mp4"));
    ASSERT_EQ(long(lumas.size()), std::lround(length * kFps));
    for (size_t i = 0; i < lumas.size(); ++i) {
        const long source_frame = std::lround(std::ceil(c.start * kFps + i - 0.5 - 1e-4));
        const double want = 20 + 2 * (source_frame % 100);
        ASSERT_NEAR(lumas[i], want, 1.0) << "clip frame " << i << ", source frame " << source_frame;
    }

    // The tone starts at the same clip time as the source's, to well within one audio frame.
    const std::vector<int16_t> sound = sound_samples(at("clip.mp4"));
    const auto onset =
        std::find_if(sound.begin(), sound.end(), [](int16_t v) { return std::abs(int(v)) > 3000; });
    ASSERT_NE(onset, sound.end());
    const double onset_s = double(onset - sound.begin()) / 44100;
    EXPECT_NEAR(onset_s, c.tone - c.start, 0.25 * audio_frame);
    EXPECT_FALSE(temp_audio_left());
}

INSTANTIATE_TEST_SUITE_P(Ranges, Cut,
                         ::testing::Values(CutCase{"MidGopStartHalfWayBetweenFrames", 2.35, 4.0,
                                                   3.0},
                                           CutCase{"StartOnAKeyframe", 14.0, 16.0, 15.0},
                                           CutCase{"StartJustBeforeAKeyframe", 13.99, 15.5, 15.0},
                                           CutCase{"NearTheEnd", 18.41, 20.0, 19.0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(EditorTest, SourceWithoutSoundGivesAClipWithoutSound) {
    make_media({"-f", "lavfi", "-i", "testsrc2=s=320x180:r=25:d=2", "-c:v", "libx264", "-preset",
                "ultrafast", at("silent.mp4").string()});
    process_clip(at("silent.mp4").string(), 0.5, 1.5, at("clip.mp4").string(), "None");
    ProbeInfo info = probe(at("clip.mp4"));
    ASSERT_TRUE(info.video);
    EXPECT_FALSE(info.audio);
    EXPECT_EQ(info.video->frames, 25);
    EXPECT_FALSE(temp_audio_left());
}

TEST_F(EditorTest, SoundTheEncoderCannotTakeIsConverted) {
    // Four channels at 50 kHz, as 16-bit PCM in Matroska: AAC takes neither the rate nor the
    // layout, so the clip gets the nearest rate and stereo, still cut to the range.
    make_media({"-f", "lavfi", "-i", "testsrc2=s=160x90:r=25:d=2", "-f", "lavfi", "-i",
                "sine=r=50000:d=2,aformat=channel_layouts=quad", "-c:v", "libx264", "-preset",
                "ultrafast", "-c:a", "pcm_s16le", at("quad.mkv").string()});
    process_clip(at("quad.mkv").string(), 0.5, 1.5, at("clip.mp4").string(), "None");
    ProbeInfo info = probe(at("clip.mp4"));
    ASSERT_TRUE(info.video && info.audio);
    EXPECT_EQ(info.audio->codec, "aac");
    EXPECT_EQ(info.audio->sample_rate, 48000);
    EXPECT_NEAR(info.audio->duration, 1.0, 1024.0 / 48000);
    CommandResult r =
        run_command({"ffprobe", "-v", "error", "-select_streams", "a", "-show_entries",
                     "stream=channels", "-of", "csv=p=0", at("clip.mp4").string()});
    EXPECT_EQ(r.out, "2\n");
    EXPECT_FALSE(temp_audio_left());
}

// --- failures: an ordinary error with the operation and FFmpeg's message; nothing left ---

struct FailureCase {
    const char* name;
    double start, end;
    const char* message;  // a part of the error text
};

class Failure : public EditorTest, public ::testing::WithParamInterface<FailureCase> {
  protected:
    // The broken sources, made once for the suite.
    static void SetUpTestSuite() {
        sources_ = new TempDir();
        const fs::path good = *sources_ / "good.mp4";
        make_media({"-f", "lavfi", "-i", "testsrc2=s=320x180:r=25:d=4", "-f", "lavfi", "-i",
                    "sine=r=48000:d=4", "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac",
                    "-shortest", "-movflags", "+faststart", good.string()});
        write_file(*sources_ / "notes.mp4", std::string(4096, 'x'));
        make_media({"-f", "lavfi", "-i", "sine=r=48000:d=4", "-c:a", "aac",
                    (*sources_ / "sound.m4a").string()});
        // The header (moved to the front) still promises 4 s; the data stops half-way.
        const std::string bytes = read_file(good);
        write_file(*sources_ / "cut.mp4", bytes.substr(0, bytes.size() / 2));
        // With its index at the end, a cut file cannot be opened at all.
        const fs::path back = *sources_ / "back.mp4";
        make_media({"-f", "lavfi", "-i", "testsrc2=s=160x90:r=25:d=2", "-c:v", "libx264", "-preset",
                    "ultrafast", back.string()});
        fs::resize_file(back, fs::file_size(back) / 2);
        ASSERT_EQ(::mkfifo((*sources_ / "fifo.mp4").c_str(), 0600), 0);
        // A header that declares a 16000x16000 picture, in 64 bytes and a short frame.
        write_file(
            *sources_ / "huge.y4m",
            "YUV4MPEG2 W16000 H16000 F25:1 Ip A1:1 C420jpeg\nFRAME\n" + std::string(4000, '\0'));
    }
    static void TearDownTestSuite() {
        delete sources_;
        sources_ = nullptr;
    }

    // Returns (source, output) for a case.
    std::pair<fs::path, fs::path> paths_for(const std::string& name) {
        const fs::path good = *sources_ / "good.mp4";
        const fs::path out = at("clip.mp4");
        if (name == "MissingSource") return {at("absent.mp4"), out};
        if (name == "NotMedia") return {*sources_ / "notes.mp4", out};
        if (name == "NoPicture") return {*sources_ / "sound.m4a", out};
        if (name == "TruncatedInsideTheRange") return {*sources_ / "cut.mp4", out};
        if (name == "IndexCutOff") return {*sources_ / "back.mp4", out};
        if (name == "Fifo") return {*sources_ / "fifo.mp4", out};
        if (name == "HugePicture") return {*sources_ / "huge.y4m", out};
        if (name == "MissingOutputFolder") return {good, at("no/such/folder/clip.mp4")};
        if (name == "OutputUnderAFile") {
            write_file(at("plain.txt"), "x");
            return {good, at("plain.txt") / "clip.mp4"};
        }
        return {good, out};
    }

    static TempDir* sources_;
};

TempDir* Failure::sources_ = nullptr;

TEST_P(Failure, RaisesAMediaErrorAndLeavesNothingBehind) {
    const FailureCase& c = GetParam();
    const auto [source, output] = paths_for(c.name);
    const uintmax_t source_size = fs::is_regular_file(source) ? fs::file_size(source) : 0;
    try {
        process_clip(source.string(), c.start, c.end, output.string(), "Top-Right");
        FAIL() << "no error";
    } catch (const zazava::media::MediaError& e) {
        EXPECT_FALSE(e.operation().empty());
        EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
    EXPECT_FALSE(temp_audio_left());
    EXPECT_FALSE(fs::exists(output));
    EXPECT_FALSE(fs::exists(zazava::media::partial_output_path(output.string())));
    if (source_size) {
        EXPECT_EQ(fs::file_size(source), source_size);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Failure,
    ::testing::Values(FailureCase{"MissingSource", 0.5, 1.5, "No such file or directory"},
                      FailureCase{"NotMedia", 0.5, 1.5, "Invalid data found when processing input"},
                      FailureCase{"NoPicture", 0.5, 1.5, "Stream not found"},
                      FailureCase{"TruncatedInsideTheRange", 1.0, 3.8, "inside the range"},
                      // FFmpeg's own reason, which it only logs, comes in brackets.
                      FailureCase{"IndexCutOff", 0.5, 1.5,
                                  "Invalid data found when processing input (moov atom not "
                                  "found)"},
                      FailureCase{"Fifo", 0.5, 1.5, "': not a regular file"},
                      FailureCase{"HugePicture", 0.0, 0.02,
                                  "the picture size 16000x16000 is larger than this program "
                                  "handles"},
                      FailureCase{"StartAfterTheEnd", 10.0, 12.0, "after the end of the source"},
                      FailureCase{"EndFarAfterTheEnd", 3.0, 9.0, "after the end of the source"},
                      FailureCase{"EmptyRange", 2.0, 2.0, "no such range"},
                      FailureCase{"MissingOutputFolder", 0.5, 1.5, "No such file or directory"},
                      FailureCase{"OutputUnderAFile", 0.5, 1.5, "Not a directory"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EditorTest, RefusesToWriteOverItsSource) {
    make_media({"-f", "lavfi", "-i", "testsrc2=s=320x180:r=25:d=2", "-c:v", "libx264", "-preset",
                "ultrafast", at("src.mp4").string()});
    const uintmax_t size = fs::file_size(at("src.mp4"));
    EXPECT_THROW(process_clip(at("src.mp4").string(), 0.5, 1.5, at("src.mp4").string(), "None"),
                 zazava::media::MediaError);
    EXPECT_EQ(fs::file_size(at("src.mp4")), size);
    ASSERT_NO_THROW(process_clip("src.mp4", 0.5, 1.5, "clip.mp4", "None"));
    EXPECT_TRUE(fs::exists(at("clip.mp4")));
}

TEST_F(EditorTest, ConsoleInterruptStopsAnEncodeAndCleansUp) {
    make_media({"-f", "lavfi", "-i", "testsrc2=s=640x360:r=30:d=20", "-f", "lavfi", "-i",
                "sine=r=48000:d=20", "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac",
                "-shortest", at("src.mp4").string()});
    std::atomic<bool> started{false};
    std::chrono::steady_clock::time_point pressed;
    std::thread presser([&] {
        // Press once the render is under way: its temporary sound file exists until the end.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!temp_audio_left() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        pressed = std::chrono::steady_clock::now();
        started = true;
        zazava::set_interrupt_requested(true);
    });
    bool interrupted = false;
    try {
        process_clip(at("src.mp4").string(), 1.0, 19.0, at("clip.mp4").string(), "Top-Left");
    } catch (const zazava::Interrupted&) {
        interrupted = true;
    }
    const auto stopped = std::chrono::steady_clock::now();
    presser.join();
    zazava::set_interrupt_requested(false);
    ASSERT_TRUE(interrupted) << "the render finished before the interrupt";
    ASSERT_TRUE(started);
    // About half a second is the aim; the bound leaves room for a loaded machine.
    EXPECT_LT(std::chrono::duration<double>(stopped - pressed).count(), 2.0);
    EXPECT_FALSE(temp_audio_left());
    EXPECT_FALSE(fs::exists(at("clip.mp4")));
}

// --- sources that real recordings are: each renders a whole clip ---

namespace {

// One second of red 640x360, then one of blue 320x180 (a stream that drops its resolution), as
// MPEG-TS with continuous time stamps. MP2 sound starts with the picture, as AAC (with its
// encoder delay) would not.
void make_size_change(const fs::path& out) {
    const fs::path dir = out.parent_path();
    for (int part = 0; part < 2; ++part) {
        const std::string colour = part == 0 ? "red:s=640x360" : "blue:s=320x180";
        const fs::path piece = dir / ("part" + std::to_string(part) + ".ts");
        make_media({"-f",
                    "lavfi",
                    "-i",
                    "color=c=" + colour + ":r=25:d=1",
                    "-f",
                    "lavfi",
                    "-i",
                    "sine=r=48000:d=1",
                    "-c:v",
                    "libx264",
                    "-preset",
                    "ultrafast",
                    "-pix_fmt",
                    "yuv420p",
                    "-c:a",
                    "mp2",
                    "-output_ts_offset",
                    part == 0 ? "0" : "1",
                    "-f",
                    "mpegts",
                    piece.string()});
    }
    write_file(out, read_file(dir / "part0.ts") + read_file(dir / "part1.ts"));
}

// Two recordings joined end to end, each starting its time stamps anew.
void make_joined(const fs::path& out) {
    const fs::path one = out.parent_path() / "one.ts";
    make_media({"-f", "lavfi", "-i", "testsrc2=s=320x180:r=25:d=2", "-f", "lavfi", "-i",
                "sine=r=48000:d=2", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt",
                "yuv420p", "-c:a", "aac", "-f", "mpegts", one.string()});
    write_file(out, read_file(one) + read_file(one));
}

void make_one_fps(const fs::path& out) {
    make_media({"-f", "lavfi", "-i", "testsrc2=s=320x180:r=1:d=20", "-f", "lavfi", "-i",
                "sine=r=48000:d=20", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt",
                "yuv420p", "-c:a", "aac", "-shortest", out.string()});
}

// One second of picture, three of sound.
void make_sound_past_picture(const fs::path& out) {
    make_media({"-f", "lavfi", "-i", "testsrc2=s=320x180:r=10:d=1", "-f", "lavfi", "-i",
                "sine=r=48000:d=3", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt",
                "yuv420p", "-c:a", "aac", out.string()});
}

}  // namespace

struct OddSourceCase {
    const char* name;
    void (*make)(const fs::path&);
    const char* file;
    double start, end;
    int frames;  // in the clip
};

class OddSource : public EditorTest, public ::testing::WithParamInterface<OddSourceCase> {};

TEST_P(OddSource, RendersTheWholeRange) {
    const OddSourceCase& c = GetParam();
    c.make(at(c.file));
    ASSERT_NO_THROW(process_clip(at(c.file).string(), c.start, c.end, at("clip.mp4").string()));
    ProbeInfo info = probe(at("clip.mp4"));
    ASSERT_TRUE(info.video && info.audio);
    EXPECT_EQ(info.video->frames, c.frames);
    EXPECT_NEAR(info.audio->duration, c.end - c.start, 0.05);
    EXPECT_FALSE(temp_audio_left());
}

INSTANTIATE_TEST_SUITE_P(
    Table, OddSource,
    ::testing::Values(
        OddSourceCase{"PictureSizeChangesMidway", make_size_change, "size.ts", 0.0, 1.8, 45},
        OddSourceCase{"JoinedRecordingsGoBackInTime", make_joined, "joined.ts", 0.5, 2.0, 38},
        OddSourceCase{"OneFramePerSecond", make_one_fps, "slow.mp4", 4.5, 19.5, 15},
        OddSourceCase{"SoundRunsPastThePicture", make_sound_past_picture, "long_sound.mp4", 0.5,
                      2.5, 20}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EditorTest, PictureThatShrinksMidwayIsScaledToTheFirstSize) {
    make_size_change(at("size.ts"));
    // From the start: MPEG-TS has no index, and a seek into it lands on no key frame.
    process_clip(at("size.ts").string(), 0.0, 1.8, at("clip.mp4").string(), "None");
    // Red has luma 81, blue 41 (limited range): the clip is red for 1 s, then blue, and every
    // frame is wholly one or the other (a crop past the smaller frames would read other data).
    const std::vector<double> lumas = frame_lumas(at("clip.mp4"));
    ASSERT_EQ(lumas.size(), 45u);
    for (size_t i = 0; i < lumas.size(); ++i)
        EXPECT_NEAR(lumas[i], i < 25 ? 81 : 41, 3) << "frame " << i;
}

TEST_F(EditorTest, SoundPastThePictureHoldsTheLastPicture) {
    make_sound_past_picture(at("long_sound.mp4"));
    process_clip(at("long_sound.mp4").string(), 0.5, 2.5, at("clip.mp4").string(), "None");
    const std::vector<double> lumas = frame_lumas(at("clip.mp4"));
    ASSERT_EQ(lumas.size(), 20u);
    for (size_t i = 5; i < lumas.size(); ++i) EXPECT_NEAR(lumas[i], lumas[4], 0.5) << i;
}

TEST_F(EditorTest, DisplayRotationIsHonouredAsTheFfmpegToolDoes) {
    // A landscape picture with a red band along its left edge, marked as turned by 90 degrees.
    make_media({"-f", "lavfi", "-i",
                "color=c=gray:s=320x180:r=10:d=1,drawbox=x=0:y=0:w=40:h=180:c=red:t=fill", "-c:v",
                "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", at("flat.mp4").string()});
    CommandResult tagged =
        run_command({"ffmpeg", "-v", "error", "-y", "-i", at("flat.mp4").string(), "-c", "copy",
                     "-metadata:s:v:0", "rotate=90", at("phone.mp4").string()});
    ASSERT_EQ(tagged.exit_code, 0) << tagged.err;
    process_clip(at("phone.mp4").string(), 0.2, 0.8, at("clip.mp4").string(), "None");
    // Upright it is 180x320, exactly 9:16, so the clip is the whole picture.
    const Picture clip = first_picture(at("clip.mp4"));
    ASSERT_EQ(clip.width, 180);
    ASSERT_EQ(clip.height, 320);
    // The ffmpeg tool turns it upright by default.
    Picture upright;
    upright.width = 180;
    upright.height = 320;
    upright.rgb = run_command({"ffmpeg", "-v", "error", "-nostdin", "-i", at("phone.mp4").string(),
                               "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"})
                      .out;
    ASSERT_EQ(upright.rgb.size(), 180u * 320 * 3);
    for (auto [x, y] : {std::pair{90, 10}, {90, 310}, {10, 160}, {170, 160}}) {
        const auto want = upright.at(x, y);
        expect_colour(clip, x, y, {want[0], want[1], want[2]}, "as the ffmpeg tool shows it");
    }
}

// --- whole clips or none: a write never goes through a link, and a kill leaves no clip ---

TEST_F(EditorTest, PlantedLinksAreReplacedNotWrittenThrough) {
    make_media({"-f", "lavfi", "-i", "testsrc2=s=320x180:r=10:d=2", "-f", "lavfi", "-i",
                "sine=r=48000:d=2", "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac",
                "-shortest", at("src.mp4").string()});
    write_file(at("precious_a"), "keep a");
    write_file(at("precious_b"), "keep b");
    fs::create_symlink(at("precious_a"), at(zazava::kTempAudioFile));
    fs::create_symlink(at("precious_b"), at("clip.mp4"));
    process_clip("src.mp4", 0.5, 1.5, "clip.mp4", "None");
    EXPECT_EQ(read_file(at("precious_a")), "keep a");
    EXPECT_EQ(read_file(at("precious_b")), "keep b");
    EXPECT_FALSE(fs::is_symlink(at("clip.mp4")));
    EXPECT_TRUE(probe(at("clip.mp4")).video);
    EXPECT_FALSE(fs::exists(fs::symlink_status(at(zazava::kTempAudioFile))));
}

TEST_F(EditorTest, KilledRenderLeavesTheEarlierClipAndTheNextRunSweepsItsPart) {
    // Loud from 1 s to 15 s: one clip of 14 s.
    make_media({"-f", "lavfi", "-i", "testsrc2=s=320x180:r=10:d=16", "-f", "lavfi", "-i",
                "aevalsrc=0.5*sin(2*PI*440*t)*between(t\\,1\\,15):s=48000:d=16", "-c:v", "libx264",
                "-preset", "ultrafast", "-c:a", "aac", "-shortest", at("stream.mp4").string()});
    write_file(at("config.json"), R"({"smart_audio": false, "audio_threshold": 0.05,
        "min_duration": 2.0, "max_duration": 30.0, "padding": 0.0, "max_shorts": 1,
        "use_chat_analysis": false, "facecam_position": "None"})");
    CommandResult first = run_command({cli_path(), "stream.mp4"}, dir.str());
    ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
    std::vector<fs::path> clips;
    for (const auto& e : fs::directory_iterator(at("output")))
        if (e.path().extension() == ".mp4") clips.push_back(e.path());
    ASSERT_EQ(clips.size(), 1u);
    const std::string earlier = read_file(clips[0]);
    const fs::path part = zazava::media::partial_output_path(clips[0].string());

    // The same run again, killed while the clip is being written.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::execl(cli_path(), cli_path(), "stream.mp4", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!fs::exists(part) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the run ended before it was killed";
    EXPECT_TRUE(fs::exists(part));
    EXPECT_EQ(read_file(clips[0]), earlier);

    // The next run in that folder removes the leftovers, and replaces the clip whole.
    const fs::path other = at("output/.short_7_1s_to_5s_score0.50.mp4.part");
    write_file(other, "from another killed run");
    CommandResult next = run_command({cli_path(), "stream.mp4"}, dir.str());
    ASSERT_EQ(next.exit_code, 0) << next.out << next.err;
    EXPECT_FALSE(fs::exists(part));
    EXPECT_FALSE(fs::exists(other));
    EXPECT_TRUE(probe(clips[0]).video);
}
