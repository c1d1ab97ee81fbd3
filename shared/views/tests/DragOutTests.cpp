// The drag-out engine through its seams: a fake source, the drag start caught, virtual time for the nudges.
#include "foundation/Base64.h"
#include "foundation/tests/TestSupport.h"
#include "platform/dispatch/MainLoop.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/VirtualClock.h"
#include "shared/views/DragOut.h"
#include "shared/views/DragOutSource.h"

#include <QCoreApplication>
#include <QMimeData>
#include <QUrl>
#include <QWidget>
#include <gtest/gtest.h>

#include <fstream>
#include <span>

namespace brisel {
namespace {

using namespace std::chrono_literals;
using State = DragOut::State;

std::string entry(char kind, const std::string& name) {
    return kind + base64Encode(name);
}

TEST(DragOutOffers, ParseTheDragFilesLine) {
    auto offer = DragOutOffer::parse("drag-files 7f3a 1048576 " + entry('f', "report.pdf") + " " + entry('d', "Photos") + "\n");
    ASSERT_TRUE(offer);
    EXPECT_EQ(offer->id, "7f3a");
    EXPECT_EQ(offer->bytes, 1048576u);
    EXPECT_EQ(offer->items, (std::vector<DragOutOffer::Item>{{"report.pdf", false}, {"Photos", true}}));

    const std::string refused[] = {
        "drag-none",
        "drag-files 7f3a 10",                                  // no items
        "drag-files 7f3a ten " + entry('f', "a"),              // size not a number
        "drag-files 7f3a -1 " + entry('f', "a"),
        "drag-files 7f3a 10 " + entry('x', "a"),               // unknown kind
        "drag-files 7f3a 10 f***",                             // not base64
        "drag-files 7f3a 10 " + entry('f', ".."),              // names become file names here
        "drag-files 7f3a 10 " + entry('f', "a/b"),
        "drag-files 7f3a 10 " + entry('f', std::string("a\0b", 3)),
        "drag-files 7f3a 10 " + entry('f', "\xFF"),
        "drag-files  10 " + entry('f', "a"),                   // empty id
        "drag-files 7f3a 10 " + entry('f', "a") + " " + std::string(16400, 'f'),
    };
    for (const auto& line : refused) EXPECT_FALSE(DragOutOffer::parse(line)) << line.substr(0, 80);
}

TEST(DragOutOffers, SavedFuzzInputsReplay) {
    for (const auto& file : std::filesystem::directory_iterator(BRISEL_VIEWS_FUZZ_INPUTS "/drag-out-offer")) {
        std::ifstream in(file.path(), std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), {});
        fuzzDragOutOffer(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    }
}

class FakeSource final : public DragOutSource {
public:
    bool ready = true;
    std::vector<std::function<void(std::optional<DragOutOffer>)>> checks;
    int ended = 0;
    int fetches = 0;
    std::filesystem::path fetchedInto;

    bool canDragOut() override { return ready; }
    void checkDragOut(std::function<void(std::optional<DragOutOffer>)> answer) override { checks.push_back(std::move(answer)); }
    void fetchDragOut(const DragOutOffer& offer, const std::filesystem::path& folder,
                      std::function<void(std::optional<std::string>)> done) override {
        ++fetches;
        fetchedInto = folder;
        // The guest's bytes arrive later, on the main queue.
        dispatch::main().async([offer, folder, done] {
            for (const auto& item : offer.items) {
                if (item.isFolder)
                    std::filesystem::create_directory(folder / item.name);
                else
                    std::ofstream(folder / item.name) << "from the guest";
            }
            done(std::nullopt);
        });
    }
    void endDragOut() override { ++ended; }
};

DragOutOffer sampleOffer() {
    return *DragOutOffer::parse("drag-files 7f3a 14 " + entry('f', "report.pdf") + " " + entry('d', "Photos"));
}

class DragOutTest : public ::testing::Test {
protected:
    void SetUp() override {
        view.resize(200, 100);
        dragOut.source = source;
        dragOut.nudge = [this] { ++nudges; };
        dragOut.stagingRoot = scratch.path();
        dragOut.startDrag = [this](std::unique_ptr<QMimeData> data) { started = std::move(data); };
    }
    std::shared_ptr<dispatch::VirtualClock> clock = std::make_shared<dispatch::VirtualClock>();
    dispatch::ScopedClock scoped{clock};
    testing::TemporaryFolder scratch;
    QWidget view;
    std::shared_ptr<FakeSource> source = std::make_shared<FakeSource>();
    int released = 0;
    int nudges = 0;
    std::unique_ptr<QMimeData> started;
    DragOut dragOut{&view, [this] { ++released; }};
};

TEST_F(DragOutTest, InsideTheViewOrWithoutASourceNothingStarts) {
    dragOut.mouseDragged({50, 50});
    EXPECT_EQ(dragOut.state(), State::none);
    source->ready = false;
    dragOut.mouseDragged({250, 50});
    EXPECT_EQ(dragOut.state(), State::none);
    EXPECT_TRUE(source->checks.empty());
}

TEST_F(DragOutTest, NudgesAt300600And900MillisecondsWhileChecking) {
    dragOut.mouseDragged({250, 50});
    EXPECT_EQ(dragOut.state(), State::checking);
    EXPECT_EQ(dragOut.checks(), 1);
    clock->advance(299ms);
    EXPECT_EQ(nudges, 0);
    clock->advance(1ms);
    EXPECT_EQ(nudges, 1);
    clock->advance(300ms);
    EXPECT_EQ(nudges, 2);
    source->checks[0](std::nullopt);  // declined: no more nudges
    EXPECT_EQ(dragOut.state(), State::declined);
    clock->advance(1s);
    EXPECT_EQ(nudges, 2);
    dragOut.mouseUp();
    EXPECT_EQ(dragOut.state(), State::none);
    EXPECT_EQ(source->ended, 1);
}

TEST_F(DragOutTest, AStaleChecksAnswerIsIgnored) {
    dragOut.mouseDragged({250, 50});
    dragOut.mouseUp();
    dragOut.mouseDragged({250, 50});
    EXPECT_EQ(dragOut.checks(), 2);
    source->checks[0](sampleOffer());
    EXPECT_EQ(dragOut.state(), State::checking);
    source->checks[1](sampleOffer());
    EXPECT_EQ(dragOut.state(), State::offered);
}

TEST_F(DragOutTest, BackOverTheGuestTheOfferIsDropped) {
    dragOut.mouseDragged({250, 50});
    source->checks[0](sampleOffer());
    dragOut.mouseDragged({50, 50});
    EXPECT_EQ(dragOut.state(), State::none);
    EXPECT_EQ(source->ended, 1);
    EXPECT_FALSE(started);
}

TEST_F(DragOutTest, TheDropsFirstRequestFetchesOnceAndTheStagingGoesWhenTheDragEnds) {
    dragOut.mouseDragged({250, 50});
    source->checks[0](sampleOffer());
    dragOut.mouseDragged({260, 50});
    EXPECT_EQ(dragOut.state(), State::dragging);
    ASSERT_TRUE(started);
    EXPECT_TRUE(started->hasFormat("text/uri-list"));
    EXPECT_EQ(source->fetches, 0) << "nothing is fetched before a target asks";

    const QList<QUrl> urls = started->urls();
    ASSERT_EQ(urls.size(), 2);
    EXPECT_EQ(source->fetches, 1);
    const std::filesystem::path staged = dragOut.stagingFolder();
    EXPECT_EQ(source->fetchedInto, staged);
    EXPECT_EQ(staged.parent_path(), scratch.path() / "Dragged");
    EXPECT_EQ(urls[0].toLocalFile().toStdString(), (staged / "report.pdf").string());
    EXPECT_TRUE(std::filesystem::is_regular_file(staged / "report.pdf"));
    EXPECT_TRUE(std::filesystem::is_directory(staged / "Photos"));
    started->urls();
    EXPECT_EQ(source->fetches, 1) << "asked again, the data is not fetched again";

    dragOut.cancel();  // the drag session ends
    EXPECT_EQ(dragOut.state(), State::none);
    EXPECT_EQ(released, 1);
    EXPECT_EQ(source->ended, 1);
    EXPECT_FALSE(std::filesystem::exists(staged));
}

TEST_F(DragOutTest, AnAbandonedDragLeavesNothingStaged) {
    dragOut.mouseDragged({250, 50});
    source->checks[0](sampleOffer());
    dragOut.mouseDragged({260, 50});
    ASSERT_TRUE(started);
    started->urls();
    const auto staged = dragOut.stagingFolder();
    ASSERT_TRUE(std::filesystem::exists(staged));
    dragOut.cancel();
    EXPECT_FALSE(std::filesystem::exists(staged));
    // A source that is gone when the data is asked for gives no files.
    dragOut.mouseDragged({250, 50});
    source->checks[1](sampleOffer());
    dragOut.mouseDragged({260, 50});
    source.reset();
    EXPECT_TRUE(started->urls().isEmpty());
}

}  // namespace
}  // namespace brisel
