/*
 * Checks how an export's output path is built from the input path, a suffix and an extension, and
 * how the typed video errors present their code, domain and text. The naming test drives one
 * function through a table and sets or removes the stored suffix before each row, because the
 * defaults store is shared by the whole process. The error test reads each typed error through the
 * common error type and then checks that cancellation stays outside that type.
 */
#include "Models/VideoJob.h"

#include "Platform/Foundation/UserDefaults.h"

#include <gtest/gtest.h>

using namespace kivo;

TEST(VideoExportNaming, OutputNames) {
    auto& defaults = UserDefaults::standard();
    const QString key = QStringLiteral("kivoVideo.cut.exportSuffix");
    struct Case {
        QString input;
        QString suffix;
        QString extension;
        std::optional<QString> stored;  // value under the key; nullopt = key absent
        bool passKey;
        QString expected;
    };
    // The tag is the trimmed explicit suffix, else the trimmed value stored under the key, else
    // "copy". Only the last extension is replaced, so "Trip.part1.mov" keeps "Trip.part1". A
    // stored value of spaces counts as empty.
    const Case cases[] = {
        {"/v/Trip.part1.mov", "", "mp4", std::nullopt, false, "/v/Trip.part1 copy.mp4"},
        {"/v/a:b.mov", "", "mp4", std::nullopt, false, "/v/a-b copy.mp4"},
        {"/v/ clip .mov", " HD ", "mp4", std::nullopt, false, "/v/clip HD.mp4"},
        {"/v/clip.mov", "", "mp4", QString(" web "), true, "/v/clip web.mp4"},
        {"/v/clip.mov", "", "mp4", QString("   "), true, "/v/clip copy.mp4"},
        {"/v/clip.mov", "", "mp4", std::nullopt, true, "/v/clip copy.mp4"},
        {"/v/clip.mov", "x", "mp4", QString("y"), true, "/v/clip x.mp4"},   // explicit beats stored
        {"/v/clip.mov", "", "jpg", std::nullopt, false, "/v/clip copy.jpg"},
        {"/v/clip.mov", "", "MP4", std::nullopt, false, "/v/clip copy.MP4"},
        // A suffix cannot move the output out of the input's folder.
        {"/v/clip.mov", "x/y", "mp4", std::nullopt, false, "/v/clip x-y.mp4"},
        {"/v/clip.mov", "", "mp4", QString("../../etc/x"), true, "/v/clip ..-..-etc-x.mp4"},
        {"/v/clip.mov", "a:b", "mp4", std::nullopt, false, "/v/clip a-b.mp4"},
        // Control characters are dropped from the base and the tag alike.
        {"/v/cl\tip.mov", "", "mp4", QString("\tweb\x1b\n"), true, "/v/clip web.mp4"},
        // The key is read only when given.
        {"/v/clip.mov", "", "mp4", QString("web"), false, "/v/clip copy.mp4"},
    };
    for (const Case& c : cases) {
        if (c.stored) {
            defaults.setValue(key, *c.stored);
        } else {
            // Without this, a row that expects no stored suffix would read the one left by the row
            // before it.
            defaults.remove(key);
        }
        // The last row stores "web" but passes no key, so the stored value must not show up in the
        // name.
        const auto moduleKey = c.passKey ? std::optional<QString>(key) : std::nullopt;
        EXPECT_EQ(VideoExportNaming::outputURL(c.input, c.suffix, c.extension, moduleKey), c.expected)
            << c.input.toStdString() << " / " << c.suffix.toStdString();
    }
    defaults.remove(key);
    EXPECT_EQ(VideoExportNaming::outputURL("/v/clip.mov", ""), "/v/clip copy.mp4");  // default extension
}

TEST(VideoErrors, CodesDomainsAndDescriptions) {
    // The error is held by value as the common type, so its code and domain must survive the copy
    // from the typed error.
    struct Case { Error error; int code; const char* text; };
    const Case cases[] = {
        {VideoJoinerError(VideoJoinerErrorCode::missingTrack), 0,
         "The operation couldn\u2019t be completed. (KivoVideo.VideoJoinerError error 0.)"},
        {VideoJoinerError(VideoJoinerErrorCode::exportFailed), 1,
         "The operation couldn\u2019t be completed. (KivoVideo.VideoJoinerError error 1.)"},
        {VideoProcessingError(VideoProcessingErrorCode::missingInput), 0,
         "The operation couldn\u2019t be completed. (KivoVideo.VideoProcessingError error 0.)"},
        {VideoProcessingError(VideoProcessingErrorCode::exportFailed), 1,
         "The operation couldn\u2019t be completed. (KivoVideo.VideoProcessingError error 1.)"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.error.code(), c.code);
        // With an empty message, the description is the general sentence filled in with the domain
        // and the code.
        EXPECT_TRUE(c.error.message().isEmpty());
        EXPECT_EQ(describe(c.error), QString::fromUtf8(c.text));
    }
    const VideoJoinerError a(VideoJoinerErrorCode::exportFailed);
    EXPECT_EQ(a.domain(), "KivoVideo.VideoJoinerError");
    EXPECT_TRUE(a == VideoJoinerErrorCode::exportFailed);
    EXPECT_FALSE(a == VideoJoinerErrorCode::missingTrack);
    // A cancellation is its own type, never a joiner error.
    try {
        throw CancellationError();
    } catch (const Error&) {
        // This handler stands first, so a cancellation type derived from Error would land here and
        // fail the test. Code that catches Error would otherwise treat a user's cancel as a failed
        // export.
        FAIL() << "cancellation must not be a kivo::Error";
    } catch (const CancellationError&) {
    }
}
