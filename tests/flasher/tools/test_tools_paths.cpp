// Paths in burnlet's messages are written as users of the system write them: with backslashes
// on Windows (however the path was given, and for folders the program works out itself), as
// given elsewhere.

#include "tests/flasher/tools/toolsfixture.h"

#include <QDir>

#include <gtest/gtest.h>

namespace {

// The form a user of this system reads and types.
QString typed(QString path) {
#ifdef _WIN32
    path.replace(QLatin1Char('/'), QLatin1Char('\\'));
#endif
    return path;
}

TEST_F(Tools, MessagesNamePathsAsTheSystemsUsersWriteThem) {
    QDir(path("images")).mkpath(".");
    auto sim = startSim();
    struct Case {
        const char* what;
        QStringList args;      // paths as Qt builds them, with forward slashes
        QStringList expected;  // lines of the output, in the system's form
        QString qtForm;        // a path that must not appear as Qt builds it (on Windows)
    } cases[] = {
        {"a missing image file",
         {path("images/missing.bin")},
         {"Unable to find the firmware at  " + typed(path("images/missing.bin"))},
         path("images/missing.bin")},
        {"a missing file to verify",
         {"--verify", path("images/gone.bin")},
         {"Unable to find the file to verify at " + typed(path("images/gone.bin"))},
         path("images/gone.bin")},
        {"a backup written",
         {"--read", path("images/backup.kfpkg"), "--size", "64K"},
         {"Read 65536 bytes into " + typed(path("images/backup.kfpkg")) + " in ",
          "Writing " + typed(path("images/backup.kfpkg")) + " puts these bytes back at"},
         path("images/backup.kfpkg")},
        {"a read target in a missing folder",
         {"--read", path("nowhere/r.bin")},
         {"Unable to write " + typed(path("nowhere/r.bin")) + ": the folder " +
          typed(path("nowhere")) + " does not exist"},
         path("nowhere")},
#ifdef _WIN32
        // The folder is worked out by the program, from a path typed the Windows way.
        {"a read target in a missing folder, typed",
         {"--read", typed(path("nowhere/r.bin"))},
         {"Unable to write " + typed(path("nowhere/r.bin")) + ": the folder " +
          typed(path("nowhere")) + " does not exist"},
         path("nowhere")},
#endif
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Outcome r = job(*sim, c.args);
        for (const QString& line : c.expected)
            EXPECT_TRUE(r.out.contains(line)) << line.toStdString() << "\n" << r.out.toStdString();
#ifdef _WIN32
        EXPECT_FALSE(r.out.contains(c.qtForm)) << r.out.toStdString();
#else
        // Elsewhere the path stays byte for byte as given.
        EXPECT_TRUE(r.out.contains(c.qtForm)) << r.out.toStdString();
#endif
    }
    EXPECT_TRUE(QFile::exists(path("images/backup.kfpkg")));
}

}  // namespace
