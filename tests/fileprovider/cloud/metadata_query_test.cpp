// test-labels: unit local tsan
// The metadata-query stand-in: gathering and live notifications on the main queue, item
// attributes, scopes, stopping and held-back updates.
#include "cloud_fixture.hpp"

#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/dispatch/DispatchSemaphore.hpp"
#include "platform/dispatch/MainQueue.hpp"
#include "platform/fs/MetadataQuery.hpp"
#include "platform/dispatch/NotificationCenter.hpp"

#include <atomic>

using namespace cloudtest;
using platform::MetadataQuery;

namespace {

// One notification as an observer received it: its name, the query's result count read at the
// moment of delivery rather than when it was posted, whether the handler ran on the main thread,
// and the notification's userInfo.
struct Seen {
    std::string name;
    size_t resultCount;
    bool onMain;
    platform::ValueDictionary userInfo;
};

class MetadataQueryTest : public CloudTest {
protected:
    // Every observer this test added is removed first, then the query is stopped if the test
    // stored one in `query`, and only then does the base fixture tear down.
    void TearDown() override {
        auto& center = platform::NotificationCenter::defaultCenter();
        for (auto token : tokens) center.removeObserver(token);
        if (query) query->stopQuery();
        CloudTest::TearDown();
    }

    // Adds one observer for each of the four query notifications, filtered to this query as the
    // posting object, and records every delivery in the returned recorder. The tokens go into
    // `tokens` so that TearDown removes them. The recorder is shared with the handlers, so it
    // stays alive for as long as either the caller or a handler holds it.
    std::shared_ptr<Calls<Seen>> observe(const std::shared_ptr<MetadataQuery>& q) {
        auto seen = std::make_shared<Calls<Seen>>();
        for (const char* name : {platform::NSMetadataQueryDidStartGatheringNotification,
                                 platform::NSMetadataQueryGatheringProgressNotification,
                                 platform::NSMetadataQueryDidFinishGatheringNotification,
                                 platform::NSMetadataQueryDidUpdateNotification}) {
            // The handler captures the plain pointer, so the observer does not keep the query
            // alive; the same pointer is the object the observer filters on.
            MetadataQuery* raw = q.get();
            tokens.push_back(platform::NotificationCenter::defaultCenter().addObserver(
                name, raw, nullptr, [seen, raw](const platform::Notification& n) {
                    seen->add({n.name, raw->resultCount(), platform::MainQueue::isMainThread(), n.userInfo});
                }));
        }
        return seen;
    }

    // Reads each item's path attribute and sorts the list, so comparisons do not depend on the
    // order the query listed its results in. Every item must carry a string path, because the
    // value is dereferenced without a check.
    static std::vector<std::string> paths(const std::vector<platform::MetadataItemRef>& items) {
        std::vector<std::string> out;
        for (const auto& item : items) out.push_back(*item->valueForAttribute(platform::NSMetadataItemPathKey)->asString());
        std::sort(out.begin(), out.end());
        return out;
    }

    // Waits for recorded notifications one at a time, in order, and returns true as soon as one
    // named `name` arrives. Every wait gets only the time left before a single deadline, so the
    // whole call takes at most `limit`. For example, with start, progress and finish recorded,
    // waiting for finish returns true at n = 3.
    static bool waitForName(Calls<Seen>& seen, const std::string& name,
                            std::chrono::steady_clock::duration limit = ostrane_test::hangLimit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (size_t n = 1;; ++n) {
            const auto left = end - std::chrono::steady_clock::now();
            // Gives up once the deadline has passed, or when no n-th notification arrives in the
            // time left.
            if (left <= left.zero() || !seen.waitFor(n, left)) return false;
            if (seen.values()[n - 1].name == name) return true;
        }
    }

    std::vector<platform::NotificationCenter::ObserverToken> tokens;
    // Only tests that store their query here have it stopped by TearDown.
    std::shared_ptr<MetadataQuery> query;
};

// Keeps the names ending in ".txt". Once a first batch of results is out, it holds the gathering
// until that batch has been announced: on a busy machine the main queue may otherwise take its
// turn only after the whole walk, and see every batch at once.
class AfterTheFirstBatch final : public platform::Predicate {
public:
    explicit AfterTheFirstBatch(size_t batch) : batch_(batch) {}
    bool evaluate(const platform::ValueDictionary& item) const override {
        const platform::Value* name = platform::find(item, platform::NSMetadataItemFSNameKey);
        const std::string* text = name ? name->asString() : nullptr;
        if (!text || !text->ends_with(".txt")) return false;
        // matched_ is atomic and mutable because evaluate is const. With a batch of 64, the 65th
        // matching name, the first one past the first batch, is the one that calls pass on the
        // gate.
        if (++matched_ == batch_ + 1) announced->pass();
        return true;
    }
    // Gives the same test as evaluate in predicate-format text.
    std::string predicateFormat() const override { return "kMDItemFSName ENDSWITH \".txt\""; }

    // Shared, so that the test's progress observer can open the same gate the predicate passes
    // through.
    const std::shared_ptr<ostrane_test::Gate> announced = std::make_shared<ostrane_test::Gate>();

private:
    size_t batch_;
    mutable std::atomic<size_t> matched_{0};
};

} // namespace

TEST_F(MetadataQueryTest, GathersOnTheMainQueueThenFinishes) {
    // There are 150 matching names plus one .dat file that the predicate must reject.
    for (int i = 0; i < 150; ++i) writeFile(temp / "scope" / ("f " + std::to_string(i) + ".txt"), "x");
    writeFile(temp / "scope" / "skip.dat", "x");
    query = MetadataQuery::make();
    auto predicate = std::make_shared<AfterTheFirstBatch>(64);
    const ostrane_test::GateOpener opener(predicate->announced);
    query->setPredicate(predicate);
    query->setSearchScopes({platform::Value(platform::URL::fileURLWithPath((temp / "scope").string()))});
    auto seen = observe(query);
    // This extra observer opens the gate at the first progress notification, which lets the walk
    // go past the first batch.
    tokens.push_back(platform::NotificationCenter::defaultCenter().addObserver(
        platform::NSMetadataQueryGatheringProgressNotification, query.get(), nullptr,
        [announced = predicate->announced](const platform::Notification&) { announced->open(); }));
    ASSERT_TRUE(query->startQuery());
    // A second start on a query that is already running is refused.
    EXPECT_FALSE(query->startQuery()) << "a query starts once";
    ASSERT_TRUE(waitForName(*seen, platform::NSMetadataQueryDidFinishGatheringNotification));

    const auto all = seen->values();
    EXPECT_EQ(all.front().name, platform::NSMetadataQueryDidStartGatheringNotification);
    size_t progress = 0;
    for (const auto& s : all) {
        EXPECT_TRUE(s.onMain) << s.name;
        if (s.name == platform::NSMetadataQueryGatheringProgressNotification) ++progress;
    }
    EXPECT_GE(progress, 2u) << "results arrive in batches";
    // The first progress notification reports exactly 64 results, the batch size given to the
    // predicate.
    EXPECT_EQ(std::find_if(all.begin(), all.end(),
                           [](const Seen& s) { return s.name == platform::NSMetadataQueryGatheringProgressNotification; })
                  ->resultCount,
              64u);
    // The last recorded notification counts all 150 .txt files and not skip.dat.
    EXPECT_EQ(all.back().resultCount, 150u);
    EXPECT_EQ(query->resultCount(), 150u);
    EXPECT_FALSE(query->isGathering());
}

TEST_F(MetadataQueryTest, ItemsCarryTheirMetadataAttributes) {
    writeFile(temp / "s" / "file é.mp3", "12345");
    fs::create_directories(temp / "s" / "folder");
    // The link is relative and points to the .mp3 next to it, so it resolves inside the scope
    // folder.
    fs::create_symlink("file é.mp3", temp / "s" / "link");
    struct Case {
        const char* name;
        const char* contentType;
        bool hasSize;
    };
    // Only the regular file is expected to have a size; the folder and the link have none.
    for (const auto& c : {Case{"file é.mp3", "public.data", true}, Case{"folder", "public.folder", false},
                          Case{"link", "public.symlink", false}}) {
        SCOPED_TRACE(c.name);
        const fs::path path = temp / "s" / c.name;
        auto item = platform::MetadataItem::make(platform::URL::fileURLWithPath(path.string()));
        ASSERT_TRUE(item);
        EXPECT_EQ(item->valueForAttribute(platform::NSMetadataItemPathKey), platform::Value(path.string()));
        EXPECT_EQ(item->valueForAttribute(platform::NSMetadataItemFSNameKey), platform::Value(c.name));
        EXPECT_EQ(item->valueForAttribute(platform::NSMetadataItemURLKey)->asURL()->path(), path.string());
        EXPECT_EQ(item->valueForAttribute(platform::NSMetadataItemContentTypeKey), platform::Value(c.contentType));
        const auto tree = item->valueForAttribute(platform::NSMetadataItemContentTypeTreeKey);
        ASSERT_TRUE(tree && tree->asArray());
        // The content-type tree starts with the item's own content type.
        EXPECT_EQ(tree->asArray()->front(), platform::Value(c.contentType));
        EXPECT_EQ(item->valueForAttribute(platform::NSMetadataItemFSSizeKey).has_value(), c.hasSize);
        EXPECT_TRUE(item->valueForAttribute(platform::NSMetadataItemFSContentChangeDateKey));
    }
    // No item is made for a path that does not exist.
    EXPECT_FALSE(platform::MetadataItem::make(platform::URL::fileURLWithPath((temp / "nothing").string())));
    auto item = platform::MetadataItem::make(platform::URL::fileURLWithPath((temp / "s" / "folder").string()));
    // A request naming an unknown attribute yields no values.
    EXPECT_FALSE(item->valuesForAttributes({"kMDItemNoSuchThing"}));
}

TEST_F(MetadataQueryTest, UbiquitousScopesAreTheContainersAndTheirDocuments) {
    writeFile(root / "one" / "top.txt", "1");
    writeFile(root / "one" / "Documents" / "doc.txt", "1");
    writeFile(root / "two" / "Documents" / "other.txt", "1");
    writeFile(temp / "outside.txt", "1");
    // Each run uses a fresh query, waits for gathering to finish, and stops the query before
    // reading its results.
    const auto run = [&](const char* scope) {
        auto q = MetadataQuery::make();
        q->setPredicate(platform::Predicate::format("%K ENDSWITH '.txt'", {platform::NSMetadataItemFSNameKey}));
        q->setSearchScopes({platform::Value(scope)});
        auto seen = observe(q);
        EXPECT_TRUE(q->startQuery());
        EXPECT_TRUE(waitForName(*seen, platform::NSMetadataQueryDidFinishGatheringNotification));
        q->stopQuery();
        return paths(q->results());
    };
    // The documents scope finds only the files under each container's Documents folder, so top.txt
    // is left out.
    EXPECT_EQ(run(platform::NSMetadataQueryUbiquitousDocumentsScope),
              (std::vector<std::string>{(root / "one" / "Documents" / "doc.txt").string(),
                                        (root / "two" / "Documents" / "other.txt").string()}));
    // The data scope finds the three .txt files under the containers, including top.txt, but not
    // outside.txt in temp.
    EXPECT_EQ(run(platform::NSMetadataQueryUbiquitousDataScope).size(), 3u);
}

TEST_F(MetadataQueryTest, StoppedQueriesPostNothingMore) {
    writeFile(temp / "scope" / "a.txt", "1");
    query = MetadataQuery::make();
    // Starting fails while there is no predicate, and then again while there is no scope.
    EXPECT_FALSE(query->startQuery()) << "no predicate";
    query->setPredicate(platform::Predicate::value(true));
    EXPECT_FALSE(query->startQuery()) << "nothing to search";
    query->setSearchScopes({platform::Value(platform::URL::fileURLWithPath((temp / "scope").string()))});
    auto seen = observe(query);
    // The main queue is held from the start to the stop: on a busy machine the whole gathering
    // could otherwise finish, rightly posting, before the stop.
    auto held = std::make_shared<platform::DispatchSemaphore>(0);
    // This block occupies the main queue until signal is called, or until hangLimitSeconds if it
    // never is.
    platform::DispatchQueue::main()->async([held] { held->wait(ostrane_test::hangLimitSeconds); });
    ASSERT_TRUE(query->startQuery());
    query->stopQuery();
    held->signal();
    EXPECT_TRUE(query->isStopped());
    // For 1.5 s after the stop, no finish notification arrives.
    EXPECT_FALSE(waitForName(*seen, platform::NSMetadataQueryDidFinishGatheringNotification, std::chrono::milliseconds(1500)));
    // A stopped query cannot be started again.
    EXPECT_FALSE(query->startQuery());
}

TEST_F(MetadataQueryTest, LiveUpdatesAreHeldBackWhileDisabled) {
    writeFile(temp / "scope" / "a.txt", "1");
    query = MetadataQuery::make();
    query->setPredicate(platform::Predicate::value(true));
    query->setSearchScopes({platform::Value(platform::URL::fileURLWithPath((temp / "scope").string()))});
    query->setNotificationBatchingInterval(0.2);
    auto seen = observe(query);
    ASSERT_TRUE(query->startQuery());
    ASSERT_TRUE(waitForName(*seen, platform::NSMetadataQueryDidFinishGatheringNotification));
    // Before any change, the results are the scope folder and a.txt.
    EXPECT_EQ(query->resultCount(), 2u) << "the scope folder and its file";

    query->disableUpdates();
    writeFile(temp / "scope" / "b é.txt", "2");
    // While updates are disabled, writing a file posts no update within a second and leaves the
    // count unchanged.
    EXPECT_FALSE(waitForName(*seen, platform::NSMetadataQueryDidUpdateNotification, std::chrono::seconds(1)));
    EXPECT_EQ(query->resultCount(), 2u);
    query->enableUpdates();
    ASSERT_TRUE(waitForName(*seen, platform::NSMetadataQueryDidUpdateNotification));
    // The first update: a walk that caught the new file half written reports it changed later.
    const auto all = seen->values();
    // Only the first update is checked: it counts 3 results and lists just the new file as added.
    const auto update = *std::find_if(all.begin(), all.end(), [](const Seen& s) {
        return s.name == platform::NSMetadataQueryDidUpdateNotification;
    });
    EXPECT_EQ(update.resultCount, 3u);
    const auto* added = platform::find(update.userInfo, platform::NSMetadataQueryUpdateAddedItemsKey);
    ASSERT_TRUE(added && added->asArray());
    ASSERT_EQ(added->asArray()->size(), 1u);
    EXPECT_EQ(*added->asArray()->front().find(platform::NSMetadataItemFSNameKey), platform::Value("b é.txt"));
}

TEST_F(MetadataQueryTest, SearchItemsAreLookedAtAlone) {
    writeFile(temp / "folder" / "inside.txt", "1");
    query = MetadataQuery::make();
    query->setPredicate(platform::Predicate::value(true));
    query->setSearchItems({platform::URL::fileURLWithPath((temp / "folder").string())});
    auto seen = observe(query);
    ASSERT_TRUE(query->startQuery());
    ASSERT_TRUE(waitForName(*seen, platform::NSMetadataQueryDidFinishGatheringNotification));
    // A search item is matched itself, and its contents are not walked, so inside.txt is absent.
    EXPECT_EQ(paths(query->results()), std::vector<std::string>{(temp / "folder").string()});
}
