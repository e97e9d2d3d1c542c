// Still pictures for the review before rendering: the frame at the time asked, upright and fitted
// into the box, and an empty picture (never a failure) wherever none can be had.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <set>

#include "core/media_thumbnail.h"
#include "core/network_reads.h"
#include "support/fake_http_server.h"
#include "support/test_support.h"

using namespace zazava::media;
using test_support::CommandResult;
using test_support::make_media;
using test_support::run_command;
using test_support::TempDir;
using test_support::write_file;

namespace {

using Rgb = std::array<int, 3>;

// Samples the pixel at fractions fx, fy of the width and height, clamped to the last column and
// row, so 1.0 stays in bounds. rgb is packed row by row at 3 bytes a pixel with no padding: at
// width 120, (0.5, 0.5) reads x = 60.
Rgb pixel(const Thumbnail& t, double fx, double fy) {
    const int x = std::min(t.width - 1, static_cast<int>(fx * t.width));
    const int y = std::min(t.height - 1, static_cast<int>(fy * t.height));
    const std::size_t at = (std::size_t(y) * t.width + x) * 3;
    return {t.rgb[at], t.rgb[at + 1], t.rgb[at + 2]};
}

void expect_near(const Rgb& got, const Rgb& want, const std::string& what) {
    // A tolerance of 40 a channel allows for lossy encoding and yuv420p chroma.
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(got[c], want[c], 40) << what << " channel " << c;
}

constexpr Rgb kRed{255, 0, 0};
constexpr Rgb kBlue{0, 0, 255};

}  // namespace

TEST(Thumbnail, TheFrameShownAtEachTimeFittedIntoTheBox) {
    TempDir dir;
    const std::string video = (dir / "red_then_blue.mp4").string();
    // Red for two seconds, then blue; a keyframe every 0.7 s, so most times are reached by
    // decoding on from the keyframe before them.
    make_media({"-f", "lavfi", "-i", "color=c=red:s=320x240:r=10:d=2", "-f", "lavfi", "-i",
                "color=c=blue:s=320x240:r=10:d=2", "-filter_complex", "[0:v][1:v]concat=n=2:v=1",
                "-c:v", "libx264", "-preset", "ultrafast", "-g", "7", "-pix_fmt", "yuv420p",
                video});
    // The times are red at 1.0 s and blue at 3.5 s. 1.95 s and 2.05 s fall just either side of the
    // cut. 30 s is past the end; -1 and NaN are not valid times; these last three must come back
    // empty.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Thumbnails t =
        extract_thumbnails(video, {1.0, 3.5, 1.95, 2.05, 30.0, -1.0, nan}, 160, 90);
    ASSERT_TRUE(t.duration_s.has_value());
    // Two 2 s inputs joined make about 4 s.
    EXPECT_NEAR(*t.duration_s, 4.0, 0.1);
    ASSERT_EQ(t.pictures.size(), 7u);
    struct Want {
        std::size_t index;
        Rgb colour;
    };
    for (const Want& w : {Want{0, kRed}, Want{1, kBlue}, Want{2, kRed}, Want{3, kBlue}}) {
        const Thumbnail& p = t.pictures[w.index];
        ASSERT_FALSE(p.empty()) << w.index;
        // 4:3 into 160x90: the height decides.
        EXPECT_EQ(p.width, 120) << w.index;
        // 320x240 scaled by 90/240 = 0.375 gives 120x90.
        EXPECT_EQ(p.height, 90) << w.index;
        EXPECT_EQ(p.rgb.size(), 120u * 90 * 3);
        expect_near(pixel(p, 0.5, 0.5), w.colour, "picture " + std::to_string(w.index));
    }
    // Past the end, negative and NaN times give empty pictures, not exceptions.
    for (std::size_t i : {4, 5, 6}) EXPECT_TRUE(t.pictures[i].empty()) << "time " << i;

    // One picture alone; a picture is never scaled up.
    const Thumbnail one = extract_thumbnail(video, 3.0, 1000, 1000);
    // A 1000x1000 box is larger than the frame, so the native 320x240 is kept.
    EXPECT_EQ(one.width, 320);
    EXPECT_EQ(one.height, 240);
    expect_near(pixel(one, 0.5, 0.5), kBlue, "alone");

    // Once cancelled, the pictures not yet taken stay empty.
    int asked = 0;
    // The cancel check returns false on its first call and true on every later one. Only the
    // picture for 0.5 s is taken.
    const Thumbnails cut =
        extract_thumbnails(video, {0.5, 1.5, 2.5}, 160, 90, [&] { return ++asked > 1; });
    EXPECT_FALSE(cut.pictures[0].empty());
    EXPECT_TRUE(cut.pictures[1].empty());
    EXPECT_TRUE(cut.pictures[2].empty());
}

TEST(Thumbnail, APhoneRecordingIsShownUprightAsTheFfmpegToolShowsIt) {
    TempDir dir;
    // A landscape picture with a red band along its left edge, marked as turned by 90 degrees.
    const std::string flat = (dir / "flat.mp4").string();
    const std::string phone = (dir / "phone.mp4").string();
    make_media({"-f", "lavfi", "-i",
                "color=c=gray:s=320x180:r=10:d=1,drawbox=x=0:y=0:w=40:h=180:c=red:t=fill", "-c:v",
                "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", flat});
    // A stream copy keeps the frames as encoded and only adds the rotate tag.
    CommandResult tagged = run_command({"ffmpeg", "-v", "error", "-y", "-i", flat, "-c", "copy",
                                        "-metadata:s:v:0", "rotate=90", phone});
    ASSERT_EQ(tagged.exit_code, 0) << tagged.err;
    const Thumbnail t = extract_thumbnail(phone, 0.5, 160, 90);
    // Upright 180x320, fitted into 160x90.
    ASSERT_EQ(t.height, 90);
    // Upright 180x320 scaled by 90/320 = 0.28125 gives 50.6, which becomes 51 wide.
    ASSERT_EQ(t.width, 51);
    Thumbnail upright;
    upright.width = 180;
    upright.height = 320;
    // The reference is the first frame as the ffmpeg tool decodes it, turned by its own handling
    // of the tag, as raw rgb24 at 180x320.
    const std::string raw =
        run_command({"ffmpeg", "-v", "error", "-nostdin", "-i", phone, "-frames:v", "1", "-f",
                     "rawvideo", "-pix_fmt", "rgb24", "-"})
            .out;
    upright.rgb.assign(raw.begin(), raw.end());
    ASSERT_EQ(upright.rgb.size(), 180u * 320 * 3);
    // Samples near the top, bottom, left and right edges catch the red band on the wrong side if
    // the turn goes the other way.
    for (auto [fx, fy] : {std::pair{0.5, 0.03}, {0.5, 0.97}, {0.05, 0.5}, {0.95, 0.5}})
        expect_near(pixel(t, fx, fy), pixel(upright, fx, fy),
                    "at " + std::to_string(fx) + "," + std::to_string(fy));
}

// The inputs are text named .mp4, a file that does not exist, sound with no video, a truncated
// recording, and a directory.
TEST(Thumbnail, NothingToShowIsAnEmptyPictureNotAFailure) {
    TempDir dir;
    write_file(dir / "text.mp4", "this is no video at all");
    make_media({"-f", "lavfi", "-i", "sine=d=1", (dir / "sound.m4a").string()});
    make_media({"-f", "lavfi", "-i", "testsrc2=s=160x90:r=10:d=2", "-c:v", "libx264", "-preset",
                "ultrafast", (dir / "whole.mp4").string()});
    // A recording cut short before its index.
    const std::string whole = test_support::read_file(dir / "whole.mp4");
    // Keeping only the first third of the file cuts off whatever the recording stores after it.
    write_file(dir / "cut.mp4", whole.substr(0, whole.size() / 3));
    for (const char* name : {"text.mp4", "missing.mp4", "sound.m4a", "cut.mp4", "."}) {
        Thumbnails t;
        // Each input must give one picture for each time asked for, all of them empty, without
        // throwing.
        ASSERT_NO_THROW(t = extract_thumbnails((dir / name).string(), {0.5, 1.5}, 160, 90)) << name;
        ASSERT_EQ(t.pictures.size(), 2u) << name;
        EXPECT_TRUE(t.pictures[0].empty()) << name;
        EXPECT_TRUE(t.pictures[1].empty()) << name;
    }
}

// Over the network (a highlights-only run): only the segments around each time are fetched, and
// one that cannot be fetched leaves its picture empty, reported to the reads' scope.
TEST(Thumbnail, OverTheNetworkOnlyTheSegmentsAroundEachTimeAreFetched) {
    // The 30 s of video are cut into 3 s HLS segments, v_000.ts to v_009.ts, with red for 0 to 15
    // s and blue after.
    TempDir dir;
    make_media({"-f",
                "lavfi",
                "-i",
                "color=c=red:s=160x90:r=10:d=15",
                "-f",
                "lavfi",
                "-i",
                "color=c=blue:s=160x90:r=10:d=15",
                "-filter_complex",
                "[0:v][1:v]concat=n=2:v=1",
                "-c:v",
                "libx264",
                "-preset",
                "ultrafast",
                "-g",
                "10",
                "-pix_fmt",
                "yuv420p",
                "-f",
                "hls",
                "-hls_time",
                "3",
                "-hls_playlist_type",
                "vod",
                "-hls_segment_filename",
                (dir / "v_%03d.ts").string(),
                (dir / "v.m3u8").string()});
    std::mutex mutex;
    std::vector<std::string> fetched;
    std::set<std::string> missing;
    // The handler serves files from the temporary directory. It returns 404 for names listed in
    // `missing`, for names with a slash, and for names that do not exist. It records every
    // request; the handler and the test both touch `fetched` and `missing`, so both lock the
    // mutex.
    test_support::FakeHttpServer server([&](const test_support::FakeRequest& r) {
        const std::string name = r.target.substr(1);
        std::lock_guard lock(mutex);
        fetched.push_back(name);
        if (missing.count(name) || name.find('/') != std::string::npos ||
            !std::filesystem::exists(dir / name))
            return test_support::FakeResponse(404, "");
        test_support::FakeResponse ok(200, test_support::read_file(dir / name));
        ok.content_type = "application/octet-stream";
        return ok;
    });
    const std::string url = server.url("/v.m3u8");

    // `reads` is the scope whose take_failure is checked after each extraction below.
    zazava::NetworkReads reads(zazava::HttpHeaders{{"X-Test", "1"}});
    const Thumbnails t = extract_thumbnails(url, {4.0, 25.0}, 160, 90);
    ASSERT_FALSE(t.pictures[0].empty());
    ASSERT_FALSE(t.pictures[1].empty());
    expect_near(pixel(t.pictures[0], 0.5, 0.5), kRed, "at 4 s");
    expect_near(pixel(t.pictures[1], 0.5, 0.5), kBlue, "at 25 s");
    std::set<std::string> segments;
    for (const std::string& name : fetched)
        if (name.find(".ts") != std::string::npos) segments.insert(name);
    // 4 s lies in v_001 and 25 s in v_002.ts's later neighbour v_008; a nearby segment or two each
    // may be read as well, but not the whole list of 10.
    EXPECT_LE(segments.size(), 5u) << "of 10";
    EXPECT_EQ(reads.take_failure(), std::nullopt);

    // The segment of 25 s is gone: that picture only is missing.
    {
        std::lock_guard lock(mutex);
        // v_008.ts holds 24 to 27 s, so only the picture at 25 s loses its data.
        missing = {"v_008.ts"};
    }
    Thumbnails gap;
    ASSERT_NO_THROW(gap = extract_thumbnails(url, {4.0, 25.0}, 160, 90));
    EXPECT_FALSE(gap.pictures[0].empty());
    EXPECT_TRUE(gap.pictures[1].empty());
    // The failed fetch is reported to the scope, not thrown.
    EXPECT_TRUE(reads.take_failure().has_value());
}
