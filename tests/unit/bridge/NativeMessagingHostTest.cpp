#include <gtest/gtest.h>

#include "agent/bridge/GrantHost.h"
#include "agent/bridge/NativeMessagingHost.h"
#include "shared/SharedStore.h"
#include "shared/SharedStoreFormat.h"
#include "tests/support/FakePlatform.h"

namespace tessary {
namespace {

using nlohmann::json;
using testing::FakePlatform;
using testing::TemporaryFolder;

class NativeMessagingHostTest : public ::testing::Test {
protected:
    NativeMessagingHostTest()
        : platform(fake.platform()),
          storeFile(SharedStoreFormat::storePath(platform.paths)),
          host(std::make_shared<SharedDefaults>(storeFile, fake.clock, Logger(fake.log, "app.brenmoor.tessary", "app"),
                                              [](const std::string&) {}),
               platform.chromeHostManifest, platform.otherBrowserHostManifests, platform.firefoxHostManifest,
               platform.bundle,
               Logger(fake.log, "app.brenmoor.tessary", "app"))
    {
    }

    std::optional<json> publishedRules()
    {
        auto store = SharedStore::open(storeFile, SharedStore::Access::readExisting, std::chrono::milliseconds(100));
        if (!store)
            return std::nullopt;
        auto bytes = store.value()->dataForKey("rules");
        if (!bytes || !bytes.value())
            return std::nullopt;
        return json::parse(*bytes.value());
    }

    static RulesPayload rules(std::vector<GrantPayload> grants = {})
    {
        return RulesPayload{"deny", {"games.com", "video.com"}, {"org.example.Game"}, {"school.org"}, {}, grants};
    }

    FakePlatform fake;
    AgentPlatform platform;
    std::filesystem::path storeFile;
    NativeMessagingHost host;
};

TEST(GrantHostTest, NormalisesToTheHostWithoutAnExactWwwPrefix)
{
    struct Row {
        const char* name;
        const char* address;
        const char* expected;
    };
    const Row rows[] = {
        {"full address", "https://www.example.com/path?q=1#top", "example.com"},
        {"no www", "https://games.example.com/x", "games.example.com"},
        {"other letter case kept", "https://WWW.example.com/", "WWW.example.com"},
        {"user and port dropped", "http://kid:secret@www.example.com:8080/a", "example.com"},
        {"scheme-relative", "//www.example.com/a", "example.com"},
        {"IPv6 literal", "http://[::1]:3000/", "::1"},
        {"percent escapes decoded", "https://ex%61mple.com/", "example.com"},
        {"bare domain kept", "example.com", "example.com"},
        {"bare www domain kept", "www.example.com", "www.example.com"},
        {"bare domain with path kept", "www.example.com/path", "www.example.com/path"},
        {"no host", "mailto:someone@example.com", "mailto:someone@example.com"},
        {"empty host", "file:///etc/passwd", "file:///etc/passwd"},
        {"does not parse: space", "https://www.exa mple.com/", "https://www.exa mple.com/"},
        {"does not parse: bad port", "https://www.example.com:80a/", "https://www.example.com:80a/"},
        {"does not parse: bad escape", "https://www.example.com/%zz", "https://www.example.com/%zz"},
        {"empty", "", ""},
    };
    for (const auto& row : rows)
        EXPECT_EQ(GrantHost::normalise(row.address), row.expected) << row.name;
}

TEST_F(NativeMessagingHostTest, GrantsAreNormalisedAppendedAndPublished)
{
    host.updateRules(rules({GrantPayload{"service.com", 5}}));
    host.addGrant("https://www.example.com/page?x=1", 1'700'000'600);
    host.addGrant("https://www.example.com/other", std::nullopt);
    host.writeRulesToSharedDefaults();

    const json expected{{"mode", "deny"},
                        {"blockedSites", {"games.com", "video.com"}},
                        {"blockedApps", {"org.example.Game"}},
                        {"approvedSites", {"school.org"}},
                        {"approvedApps", json::array()},
                        {"grants",
                         {{{"url", "service.com"}, {"expiry", 5}},
                          {{"url", "example.com"}, {"expiry", 1'700'000'600}},
                          {{"url", "example.com"}}}}};
    EXPECT_EQ(publishedRules(), expected);
    const std::vector<std::string> lines{"NativeMessaging: rules cached — 2 blocked sites",
                                         "NativeMessaging: added grant for example.com, total grants: 2",
                                         "NativeMessaging: added grant for example.com, total grants: 3",
                                         "NativeMessaging: wrote rules to shared defaults"};
    EXPECT_EQ(fake.log->messages(), lines);
}

TEST_F(NativeMessagingHostTest, NextRulesReplaceTheGrants)
{
    host.updateRules(rules());
    host.addGrant("https://www.example.com/", 9);
    host.writeRulesToSharedDefaults();
    auto next = rules();
    next.mode = "allow";
    host.updateRules(next);
    host.writeRulesToSharedDefaults();
    EXPECT_EQ(publishedRules()->at("grants"), json::array());
    EXPECT_EQ(publishedRules()->at("mode"), "allow");
}

TEST_F(NativeMessagingHostTest, ChromeManifestIsWrittenWholeAndPrettyPrinted)
{
    host.installChromeHost();
    const auto manifestPath = fake.chromeManifest->path();
    EXPECT_EQ(manifestPath.filename(), std::string(NativeMessagingHost::kChromeHostName) + ".json");

    const auto text = TemporaryFolder::readFile(manifestPath);
    EXPECT_NE(text.find("\n  \"name\""), std::string::npos) << "pretty-printed";
    const auto executable = fake.bundlePath.string() + "/Contents/Helpers/tessary-chrome-host";
    const json expected{{"name", "app.brenmoor.tessary"},
                        {"description", "Tessary native messaging host"},
                        {"path", executable},
                        {"type", "stdio"},
                        {"allowed_origins",
                         {"chrome-extension://kfpbnmcjdeoahlgikfpbnmcjdeoahlgi/",
                          "chrome-extension://mhdlaonbepckgjfimhdlaonbepckgjfi/"}}};
    EXPECT_EQ(json::parse(text), expected);
    EXPECT_TRUE(fake.log->contains("Chrome native messaging host installed → " + executable));

    // Rewritten on every call, replacing whatever is there.
    TemporaryFolder::writeFile(manifestPath, "stale");
    host.installChromeHost();
    EXPECT_EQ(json::parse(TemporaryFolder::readFile(manifestPath)), expected);
}

TEST_F(NativeMessagingHostTest, ManifestFailureIsLoggedAndRetriedNextTime)
{
    const auto folder = fake.chromeManifest->path().parent_path();
    TemporaryFolder::writeFile(folder, "a file where the folder belongs");
    host.installChromeHost();
    const auto messages = fake.log->messages();
    ASSERT_EQ(messages.size(), 1U);
    EXPECT_EQ(messages[0].rfind("Failed to install Chrome native messaging host: ", 0), 0U) << messages[0];
    EXPECT_EQ(fake.log->records()[0].level, LogLevel::error);

    std::filesystem::remove(folder);
    host.installChromeHost();
    EXPECT_TRUE(std::filesystem::exists(fake.chromeManifest->path()));
}

TEST_F(NativeMessagingHostTest, FirefoxGetsAManifestOfItsOwnWhereItIsPresent)
{
    host.installChromeHost();
    EXPECT_FALSE(fake.firefoxManifest->content.has_value()) << "Firefox has not run here";

    fake.firefoxManifest->present = true;
    host.installChromeHost();
    const auto executable = fake.bundlePath.string() + "/Contents/Helpers/tessary-firefox-host";
    const json expected{{"name", "app.brenmoor.tessary"},
                        {"description", "Tessary native messaging host"},
                        {"path", executable},
                        {"type", "stdio"},
                        {"allowed_extensions", {"web-extension@tessary.brenmoor.app"}}};
    ASSERT_TRUE(fake.firefoxManifest->content.has_value());
    EXPECT_EQ(json::parse(*fake.firefoxManifest->content), expected);
    EXPECT_TRUE(fake.log->contains("Firefox native messaging host installed → " + executable));
}

TEST_F(NativeMessagingHostTest, ABrowserWhoseManifestFailsIsLoggedAndRetriedWithoutHoldingUpTheOthers)
{
    for (const auto& browser : fake.otherBrowserManifests)
        browser->present = true;
    auto& brave = *fake.otherBrowserManifests[1];
    ASSERT_EQ(brave.browserName(), "Brave");
    brave.failure = Error{"read-only folder"};

    host.installChromeHost();
    EXPECT_EQ(fake.log->count("Failed to install Brave native messaging host: read-only folder"), 1U);
    EXPECT_TRUE(std::filesystem::exists(fake.chromeManifest->path()));
    for (const auto& browser : fake.otherBrowserManifests)
        EXPECT_EQ(browser->content.has_value(), browser.get() != &brave) << browser->browserName();

    brave.failure.reset();
    host.installChromeHost();
    EXPECT_TRUE(brave.content.has_value());
}

}  // namespace
}  // namespace tessary
