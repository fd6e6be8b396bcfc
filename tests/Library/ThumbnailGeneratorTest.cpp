// test-label: media
#include "Library/ThumbnailGenerator.h"

#include "support/MediaFixtures.h"

#include <gtest/gtest.h>

using namespace kivo;
using kivo::test::Fixture;
using R = VideoItem::Rotation;

namespace {
// The limits are loose because decoding and scaling a lossy video shifts colours; pure red is not
// required.
bool isRed(const QImage& image, int x, int y) {
    const QColor c = image.pixelColor(x, y);
    return c.red() > 180 && c.green() < 80 && c.blue() < 80;
}

enum class Corner { topLeft, topRight, bottomLeft, bottomRight };

// Which corner holds the red marked box (probing 1/16 in from each corner).
std::optional<Corner> markedCorner(const QImage& image) {
    const int w = image.width(), h = image.height();
    // For a 480 by 270 image the probes lie 15 and 8 pixels in from the edges. The minimum of 1
    // keeps them off the outermost pixels in very small images.
    const int dx = std::max(1, w / 32), dy = std::max(1, h / 32);
    struct Probe { Corner corner; int x; int y; };
    std::optional<Corner> found;
    for (const Probe& p : {Probe{Corner::topLeft, dx, dy}, Probe{Corner::topRight, w - 1 - dx, dy},
                           Probe{Corner::bottomLeft, dx, h - 1 - dy}, Probe{Corner::bottomRight, w - 1 - dx, h - 1 - dy}}) {
        if (isRed(image, p.x, p.y)) {
            // Two red corners give no answer, so a picture that is red all over cannot pass as
            // correctly marked.
            if (found) return std::nullopt;  // ambiguous
            found = p.corner;
        }
    }
    return found;
}
}  // namespace

TEST(ThumbnailGenerator, SizeAndMarkedCornerFollowTheQuarterTurn) {
    struct Case {
        Fixture fixture;
        R rotation;
        QSize size;
        Corner corner;
    };
    // A left turn moves the mark from top-left to bottom-left to bottom-right, and a right turn
    // goes the other way. For the rotated90 fixture the turn is applied on top of its metadata:
    // bottom-left turned left gives bottom-right, turned right gives top-left.
    const Case cases[] = {
        {Fixture::landscape25, R::none, {480, 270}, Corner::topLeft},
        // left: a quarter counter-clockwise as displayed; the top-left corner goes bottom-left
        {Fixture::landscape25, R::left, {270, 480}, Corner::bottomLeft},
        {Fixture::landscape25, R::right, {270, 480}, Corner::topRight},
        // Shown upright first: rotate=90 metadata displays the picture turned counter-clockwise,
        // the marked corner bottom-left.
        {Fixture::rotated90, R::none, {270, 480}, Corner::bottomLeft},
        {Fixture::rotated90, R::left, {480, 270}, Corner::bottomRight},
        {Fixture::rotated90, R::right, {480, 270}, Corner::topLeft},
        {Fixture::portrait30, R::none, {270, 480}, Corner::topLeft},
    };
    for (const Case& c : cases) {
        const QImage image = ThumbnailGenerator::thumbnail(test::fixture(c.fixture), c.rotation);
        // Stops here on a null image, since the corner probes below need pixels to read.
        ASSERT_FALSE(image.isNull());
        EXPECT_EQ(image.size(), c.size) << int(c.fixture) << " " << rawValue(c.rotation);
        EXPECT_EQ(markedCorner(image), c.corner) << int(c.fixture) << " " << rawValue(c.rotation);
    }
}

TEST(ThumbnailGenerator, NoImageForFilesWithoutPictures) {
    // A rotation is passed as well, to show that the turn does not make an image out of an empty
    // result.
    for (Fixture which : {Fixture::notAVideo, Fixture::zeroByte, Fixture::audioOnly}) {
        EXPECT_TRUE(ThumbnailGenerator::thumbnail(test::fixture(which), R::left).isNull()) << int(which);
    }
    EXPECT_TRUE(ThumbnailGenerator::thumbnail(QStringLiteral("/nonexistent/clip.mp4")).isNull());
}
