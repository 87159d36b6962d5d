// Origins allowed for everyone on the machine (the system-wide settings files on Linux, the
// policy key of the registry on Windows): read beside the user's own list, served without a
// question, and not taken away by the user's settings.
#include "bridgefixture.h"
#include "scriptedasker.h"

#include "bridge/consent/machinepolicy.h"
#include "bridge/consent/originconsent.h"

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>

#include <memory>
#include <optional>

TEST(MachinePolicyValue, OriginsComeOutOfEveryWayTheyAreWritten) {
    const struct {
        const char* label;
        QVariant value;
        QStringList origins;
    } rows[] = {
        {"nothing", QVariant(), {}},
        {"one text", QStringLiteral("https://a.example"), {"https://a.example"}},
        {"installer property, blanks",
         QStringLiteral("https://a.example  https://b.example:8443"),
         {"https://a.example", "https://b.example:8443"}},
        {"multi-string, one per element",
         QStringList{"https://a.example", " http://localhost:8080/ "},
         {"https://a.example", "http://localhost:8080"}},
        {"multi-string holding a blank-separated element",
         QStringList{"https://a.example https://b.example", "https://a.example"},
         {"https://a.example", "https://b.example"}},
        {"commas and line ends", QStringLiteral("https://a.example,https://b.example\r\n"),
         {"https://a.example", "https://b.example"}},
        {"only separators", QStringLiteral(" , \n"), {}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.label);
        EXPECT_EQ(machinepolicy::originsIn(r.value), r.origins);
    }
}

#ifndef _WIN32

namespace {

const QString kFile = QStringLiteral("Nimbrel/ZorviCam Bridge.conf");

void writeFile(const QString& path, const QByteArray& text) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(text);
}

class MachinePolicy : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(first.isValid() && second.isValid());
        saved = qgetenv("XDG_CONFIG_DIRS");
        qputenv("XDG_CONFIG_DIRS", QFile::encodeName(first.path() + QLatin1Char(':') +
                                                     second.path()));
        QFile::remove(OriginConsent::settingsFile());
    }
    void TearDown() override {
        qputenv("XDG_CONFIG_DIRS", saved);
        QFile::remove(OriginConsent::settingsFile());
    }
    // Asks for `origin`; the decision when it came at once, nothing while a question is open.
    std::optional<bool> decide(const QString& origin) {
        // A question left open is answered after this returns: the answer goes to a place of
        // its own, not to this frame.
        auto out = std::make_shared<std::optional<bool>>();
        consent.request(origin, &context,
                        [out](ConsentVerdict v) { *out = v == ConsentVerdict::Allowed; });
        return *out;
    }

    QTemporaryDir first, second;
    QByteArray saved;
    QObject context;
    VirtualClock clock{0};
    ScriptedAsker asker;
    OriginConsent consent{asker, 100, clock};
};

}  // namespace

TEST_F(MachinePolicy, EveryFolderCountsAndTheFirstIsNamed) {
    EXPECT_TRUE(machinepolicy::allowedOrigins().isEmpty());
    EXPECT_EQ(machinepolicy::location(), QDir(first.path()).filePath(kFile));
    writeFile(QDir(second.path()).filePath(kFile),
              "[General]\nallowed_origins=https://blocks.school.example, https://b.example\n");
    EXPECT_EQ(machinepolicy::location(), QDir(second.path()).filePath(kFile));
    writeFile(QDir(first.path()).filePath(kFile),
              "[General]\nallowed_origins=https://b.example https://c.example\n");
    EXPECT_EQ(machinepolicy::allowedOrigins(),
              (QStringList{"https://b.example", "https://c.example", "https://blocks.school.example"}));
}

TEST_F(MachinePolicy, PolicyOriginsAreServedWithoutAQuestionWhateverTheUsersFileSays) {
    writeFile(QDir(first.path()).filePath(kFile),
              "[General]\nallowed_origins=https://blocks.school.example\n");
    EXPECT_EQ(decide(QStringLiteral("https://blocks.school.example")), true);
    // The user's own list, empty or naming other origins, adds to the machine's and takes
    // nothing away.
    for (const QByteArray& user :
         {QByteArray("[General]\nallowed_origins=\n"),
          QByteArray("[General]\nallowed_origins=https://mine.example\n")}) {
        SCOPED_TRACE(user.constData());
        writeFile(OriginConsent::settingsFile(), user);
        EXPECT_EQ(decide(QStringLiteral("https://blocks.school.example")), true);
    }
    EXPECT_EQ(decide(QStringLiteral("https://mine.example")), true);
    EXPECT_TRUE(asker.asked.isEmpty());
    // Anything else is still a question for the user.
    EXPECT_EQ(decide(QStringLiteral("https://elsewhere.example")), std::nullopt);
    EXPECT_EQ(asker.asked, QStringList{"https://elsewhere.example"});
}

TEST_F(MachinePolicy, AlwaysAllowStoresOnlyTheUsersOwnOrigin) {
    writeFile(QDir(first.path()).filePath(kFile),
              "[General]\nallowed_origins=https://blocks.school.example\n");
    EXPECT_EQ(decide(QStringLiteral("https://mine.example")), std::nullopt);
    asker.answer(QStringLiteral("https://mine.example"), ConsentAnswer::AlwaysAllow);
    EXPECT_EQ(OriginConsent::savedOrigins(), QStringList{"https://mine.example"});
    EXPECT_EQ(QSettings(OriginConsent::settingsFile(), QSettings::IniFormat)
                  .value(OriginConsent::kSettingsKey)
                  .toStringList(),
              QStringList{"https://mine.example"});
}

#else

namespace {

const QString kPolicyKey =
    QStringLiteral("HKEY_LOCAL_MACHINE\\Software\\Policies\\Nimbrel\\ZorviCam Bridge");
const QString kUserKey = QStringLiteral("HKEY_CURRENT_USER\\Software\\Nimbrel\\ZorviCam Bridge");

class MachinePolicy : public ::testing::Test {
  protected:
    void SetUp() override { TearDown(); }
    void TearDown() override {
        QSettings(kPolicyKey, QSettings::NativeFormat).remove(QString());
        QSettings(kUserKey, QSettings::NativeFormat).remove(OriginConsent::kSettingsKey);
    }
    void set(const QString& key, const QVariant& value) {
        QSettings s(key, QSettings::NativeFormat);
        s.setValue(OriginConsent::kSettingsKey, value);
        s.sync();
        ASSERT_EQ(s.status(), QSettings::NoError);
    }
    std::optional<bool> decide(const QString& origin) {
        // A question left open is answered after this returns: the answer goes to a place of
        // its own, not to this frame.
        auto out = std::make_shared<std::optional<bool>>();
        consent.request(origin, &context,
                        [out](ConsentVerdict v) { *out = v == ConsentVerdict::Allowed; });
        return *out;
    }

    QObject context;
    VirtualClock clock{0};
    ScriptedAsker asker;
    OriginConsent consent{asker, 100, clock};
};

}  // namespace

// A list is stored as REG_MULTI_SZ, a text as REG_SZ; the installer writes one element holding
// its property's blank-separated origins.
TEST_F(MachinePolicy, PolicyKeyIsReadInEitherTypeAndTheUserCannotRemoveIt) {
    EXPECT_EQ(machinepolicy::location(), kPolicyKey);
    // Named in messages as Windows users write it.
    EXPECT_EQ(OriginConsent::settingsFile(), kUserKey);
    EXPECT_TRUE(machinepolicy::allowedOrigins().isEmpty());
    for (const QVariant& value :
         {QVariant(QStringList{"https://blocks.school.example https://b.example"}),
          QVariant(QStringLiteral("https://blocks.school.example https://b.example"))}) {
        SCOPED_TRACE(value.typeName());
        set(kPolicyKey, value);
        EXPECT_EQ(machinepolicy::allowedOrigins(),
                  (QStringList{"https://blocks.school.example", "https://b.example"}));
        set(kUserKey, QStringList{"https://mine.example"});
        EXPECT_EQ(decide(QStringLiteral("https://blocks.school.example")), true);
        EXPECT_EQ(decide(QStringLiteral("https://b.example")), true);
        EXPECT_EQ(decide(QStringLiteral("https://mine.example")), true);
    }
    EXPECT_TRUE(asker.asked.isEmpty());
    EXPECT_EQ(decide(QStringLiteral("https://elsewhere.example")), std::nullopt);
    EXPECT_EQ(asker.asked, QStringList{"https://elsewhere.example"});
}

#endif
