// The vertical clip renderer: layout geometry, rendered sizes, picture content, the cut's frame
// accuracy and sound sync (read back from the written file), sources without sound, errors with
// their clean-up, and the console interrupt.
#include <gtest/gtest.h>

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
    const uintmax_t source_size = fs::exists(source) ? fs::file_size(source) : 0;
    try {
        process_clip(source.string(), c.start, c.end, output.string(), "Top-Right");
        FAIL() << "no error";
    } catch (const zazava::media::MediaError& e) {
        EXPECT_FALSE(e.operation().empty());
        EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
    EXPECT_FALSE(temp_audio_left());
    EXPECT_FALSE(fs::exists(output));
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
