/*
 * Tests how ffprobe's JSON report is reduced to MediaMetadata, and LibraryService::GetMetadata,
 * which runs that reduction on an item's file. Tables drive the pure helpers: bitrate and
 * frame-rate formatting, decoding that rejects mistyped fields, and grouping of streams by
 * codec_type. Fixture tests probe real sample files copied into a temporary library. They check
 * which file is chosen when none is named, which failures become errors, and that the file size
 * still comes back when ffprobe is missing or cannot read the file.
 */
#include "service/media_probe.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "service/library_service.h"
#include "support/media_files.h"
#include "support/temp_library.h"

namespace framestash::service {
namespace {

namespace fs = std::filesystem;
using testing::MediaFiles;

TEST(FormatBitrateTest, WholeKilobits) {
  // Division truncates toward zero, so 999 gives 0 and -2000 gives -2. A fraction, a word or a
  // number too large to convert gives the empty string.
  const std::pair<const char*, const char*> cases[] = {
      {"128000", "128"}, {"999", "0"}, {"4500000", "4500"}, {"-2000", "-2"},
      {"", ""},          {"12.5", ""}, {"N/A", ""},         {"99999999999999999999", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(formatBitrate(in), want) << in;
}

TEST(ParseFPSTest, Fractions) {
  // An exact division prints as a whole number, so 30/1 gives 30. Any other result keeps two
  // decimals: 30000/1001 is 29.970... and prints 29.97, and 25/2 prints 12.50. A zero denominator,
  // a missing slash or non-digits give the empty string.
  const std::pair<const char*, const char*> cases[] = {
      {"30/1", "30"},
      {"30000/1001", "29.97"},
      {"24000/1001", "23.98"},
      {"25/2", "12.50"},
      {"0/0", ""},
      {"30/0", ""},
      {"30", ""},
      {"a/b", ""},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(parseFPS(in), want) << in;
}

TEST(CondenseProbeTest, StreamsByKind) {
  // The list mixes every kind of stream. The data stream fits no group. The png still picture
  // counts as video. The mjpeg stream with zero sizes adds a video entry but no resolution.
  auto probe = decodeFFprobeOutput(R"({"format":{"format_name":"mov,mp4,m4a,3gp,3g2,mj2","duration":"3.0"},
    "streams":[
      {"codec_type":"video","codec_name":"h264","profile":"High","width":1920,"height":1080,
       "r_frame_rate":"30000/1001","pix_fmt":"yuv420p","bit_rate":"4500000"},
      {"codec_type":"audio","codec_name":"aac","sample_rate":"48000","channels":2,"channel_layout":"stereo",
       "sample_fmt":"fltp","tags":{"language":"eng"}},
      {"codec_type":"subtitle","codec_name":"mov_text","tags":{"language":"ger","title":"German"}},
      {"codec_type":"data","codec_name":"bin_data"},
      {"codec_type":"video","codec_name":"png","width":600,"height":600,"r_frame_rate":"90000/1"},
      {"codec_type":"video","codec_name":"mjpeg","width":0,"height":0}]})");
  ASSERT_TRUE(probe.ok()) << probe.error().Text();
  const MediaMetadata md = condenseProbe(*probe);
  // Only the first comma-separated name in format_name is kept.
  EXPECT_EQ(md.Container, "mov");
  EXPECT_EQ(md.Resolution, "600x600");  // the last video stream with both sizes
  ASSERT_EQ(md.VideoStreams.size(), 3u);
  EXPECT_EQ(md.VideoStreams[0].Codec, "h264");
  EXPECT_EQ(md.VideoStreams[0].Profile, "High");
  EXPECT_EQ(md.VideoStreams[0].FPS, "29.97");
  EXPECT_EQ(md.VideoStreams[0].PixelFormat, "yuv420p");
  EXPECT_EQ(md.VideoStreams[0].Bitrate, "4500");
  // The png stream has no bit_rate key, so its Bitrate stays empty rather than becoming 0.
  EXPECT_EQ(md.VideoStreams[1].Bitrate, "");
  ASSERT_EQ(md.AudioStreams.size(), 1u);
  EXPECT_EQ(md.AudioStreams[0].SampleRate, "48000");
  EXPECT_EQ(md.AudioStreams[0].Channels, 2);
  EXPECT_EQ(md.AudioStreams[0].ChannelLayout, "stereo");
  EXPECT_EQ(md.AudioStreams[0].SampleFormat, "fltp");
  EXPECT_EQ(md.AudioStreams[0].Language, "eng");
  ASSERT_EQ(md.SubtitleStreams.size(), 1u);
  EXPECT_EQ(md.SubtitleStreams[0].Language, "ger");
  EXPECT_EQ(md.SubtitleStreams[0].Title, "German");
  EXPECT_EQ(md.SubtitleStreams[0].Codec, "mov_text");

  // A null streams value decodes as no streams instead of failing, and an empty format_name gives
  // an empty Container.
  auto empty = decodeFFprobeOutput(R"({"format":{"format_name":""},"streams":null})");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(condenseProbe(*empty).Container, "");
}

TEST(DecodeFFprobeOutputTest, AWrongTypeMakesTheReportUnreadable) {
  // Each report either has a field of the wrong JSON type (a string width, a numeric bit_rate, a
  // number as a tag, a non-integral width, an object for streams) or is not JSON at all, and none
  // of them decodes.
  for (const char* json : {R"({"streams":[{"width":"1920"}]})", R"({"streams":[{"bit_rate":4500000}]})",
                           R"({"streams":[{"tags":{"language":1}}]})", R"({"format":{"format_name":5}})",
                           R"({"streams":{}})", R"({"streams":[{"width":1.5}]})", "not json"}) {
    EXPECT_FALSE(decodeFFprobeOutput(json).ok()) << json;
  }
}

class GetMetadataTest : public ::testing::Test {
 protected:
  const util::Context ctx_ = util::Context::Background();
  testing::TempLibrary lib_;
  // The third argument names the ffprobe program; a later test points it at a path that does not
  // exist.
  LibraryService svc_{lib_.root(), "ffmpeg", "ffprobe"};
};

TEST_F(GetMetadataTest, RealFiles) {
  lib_.Item("v", "name = \"v\"\n");
  fs::copy_file(MediaFiles::Get().mp4, lib_.Path("v/clip.mp4"));
  fs::copy_file(MediaFiles::Get().coverMp3, lib_.Path("v/song.mp3"));
  fs::copy_file(MediaFiles::Get().subsMkv, lib_.Path("v/subs.mkv"));

  auto mp4 = svc_.GetMetadata(ctx_, "v", "clip.mp4");
  ASSERT_TRUE(mp4.ok()) << mp4.error().Text();
  EXPECT_EQ(mp4->Container, "mov");
  EXPECT_EQ(mp4->Resolution, "160x120");
  EXPECT_EQ(mp4->FileSize, static_cast<std::int64_t>(fs::file_size(lib_.Path("v/clip.mp4"))));
  ASSERT_EQ(mp4->VideoStreams.size(), 1u);
  EXPECT_EQ(mp4->VideoStreams[0].Codec, "mpeg4");
  EXPECT_EQ(mp4->VideoStreams[0].FPS, "29.97");
  EXPECT_FALSE(mp4->VideoStreams[0].Bitrate.empty());
  ASSERT_EQ(mp4->AudioStreams.size(), 1u);
  EXPECT_EQ(mp4->AudioStreams[0].Codec, "aac");

  // The cover picture counts as a video stream and gives the resolution.
  auto mp3 = svc_.GetMetadata(ctx_, "v", "song.mp3");
  ASSERT_TRUE(mp3.ok()) << mp3.error().Text();
  EXPECT_EQ(mp3->Container, "mp3");
  EXPECT_EQ(mp3->AudioStreams.size(), 1u);
  EXPECT_EQ(mp3->VideoStreams.size(), 1u);
  EXPECT_EQ(mp3->Resolution, "80x60");

  auto mkv = svc_.GetMetadata(ctx_, "v", "subs.mkv");
  ASSERT_TRUE(mkv.ok()) << mkv.error().Text();
  EXPECT_EQ(mkv->Container, "matroska");
  ASSERT_EQ(mkv->SubtitleStreams.size(), 3u);
  EXPECT_EQ(mkv->SubtitleStreams[0].Language, "eng");
  EXPECT_EQ(mkv->SubtitleStreams[1].Codec, "hdmv_pgs_subtitle");
  EXPECT_EQ(mkv->SubtitleStreams[2].Language, "ger");

  // No name, or a name that is none of the item's files: the primary file,
  // a video before an audio file, then the largest.
  const auto primary = LibraryService::primaryMediaFile(**svc_.GetByRelPath("v"));
  ASSERT_TRUE(primary);
  // An empty name, a file the item lacks, and a name that climbs out of the item and back in all
  // fall back to the primary file, which is recognised here by its size.
  for (const char* name : {"", "nothing.mp4", "../v/clip.mp4"}) {
    auto md = svc_.GetMetadata(ctx_, "v", name);
    ASSERT_TRUE(md.ok()) << name;
    EXPECT_EQ(md->FileSize, static_cast<std::int64_t>(fs::file_size(primary->Filepath))) << name;
  }
}

TEST_F(GetMetadataTest, FailuresAndWhatIsLeftWithoutFFprobe) {
  lib_.Item("empty", "name = \"e\"\n");
  EXPECT_EQ(svc_.GetMetadata(ctx_, "empty", "").error().Text(), "no media file");
  // An item path that leaves the library reports the same error as a missing item.
  EXPECT_EQ(svc_.GetMetadata(ctx_, "missing", "").error().Text(), "item not found");
  EXPECT_EQ(svc_.GetMetadata(ctx_, "../outside", "").error().Text(), "item not found");

  lib_.Item("v", "name = \"v\"\n");
  lib_.Write("v/clip.mp4", "twelve bytes");
  // This service's ffprobe path does not exist, so probing fails, yet GetMetadata still succeeds
  // and returns just the size of the twelve-byte file.
  LibraryService noProbe(lib_.root(), "ffmpeg", lib_.outside() + "/no-ffprobe");
  auto md = noProbe.GetMetadata(ctx_, "v", "clip.mp4");
  ASSERT_TRUE(md.ok()) << md.error().Text();
  EXPECT_EQ(md->FileSize, 12);
  EXPECT_TRUE(md->Container.empty());
  EXPECT_TRUE(md->VideoStreams.empty());

  // Garbage for ffprobe to read: the size still shows.
  auto garbage = svc_.GetMetadata(ctx_, "v", "clip.mp4");
  ASSERT_TRUE(garbage.ok());
  EXPECT_EQ(garbage->FileSize, 12);
  EXPECT_TRUE(garbage->Container.empty());

  // A media file that is a link leading out of the library is not probed.
  lib_.Item("l", "name = \"l\"\n");
  lib_.Write("../outside/o.mp4", "outside");
  fs::create_symlink(lib_.outside() + "/o.mp4", lib_.Path("l/o.mp4"));
  EXPECT_EQ(svc_.GetMetadata(ctx_, "l", "o.mp4").error().Text(), "invalid path");
}

}  // namespace
}  // namespace framestash::service
