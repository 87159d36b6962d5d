/*
 * Checks the wording describeServer gives a host, judged by the addresses passed along with it.
 * Each row of a single table supplies both, so no name is looked up. The answer takes one of three
 * forms: the host alone, this computer, or a computer on the local network.
 */
#include "bridge/update/hostreach.h"

#include <gtest/gtest.h>

// How the update question names a server, by the addresses its name stands for.
TEST(HostReach, TheQuestionSaysWhenTheServerIsThisComputerOrTheLocalNetwork) {
    struct Row {
        const char* host;
        std::vector<const char*> addresses;
        const char* said;
    } rows[] = {
        {"blocks.example", {"93.184.216.34"}, "blocks.example"},
        {"2001:db8::1", {"2001:db8::1"}, "2001:db8::1"},
        {"localhost", {"::1", "127.0.0.1"}, "this computer (localhost)"},
        {"127.0.0.1", {"127.0.0.1"}, "this computer (127.0.0.1)"},
        {"0.0.0.0", {"0.0.0.0"}, "this computer (0.0.0.0)"},
        {"::ffff:127.0.0.1", {"::ffff:127.0.0.1"}, "this computer (::ffff:127.0.0.1)"},
        {"192.168.1.20", {"192.168.1.20"}, "a computer on your local network (192.168.1.20)"},
        {"10.1.2.3", {"10.1.2.3"}, "a computer on your local network (10.1.2.3)"},
        {"172.31.0.9", {"172.31.0.9"}, "a computer on your local network (172.31.0.9)"},
        {"172.32.0.9", {"172.32.0.9"}, "172.32.0.9"},
        {"169.254.10.1", {"169.254.10.1"}, "a computer on your local network (169.254.10.1)"},
        {"100.64.0.1", {"100.64.0.1"}, "a computer on your local network (100.64.0.1)"},
        {"fe80::1", {"fe80::1"}, "a computer on your local network (fe80::1)"},
        {"fd00::5", {"fd00::5"}, "a computer on your local network (fd00::5)"},
        // A name that stands for a public and a private address counts as local.
        {"nas.lan",
         {"93.184.216.34", "192.168.1.20"},
         "a computer on your local network (nas.lan, 192.168.1.20)"},
        {"nas.lan",
         {"::ffff:192.168.1.20"},
         "a computer on your local network (nas.lan, 192.168.1.20)"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.host);
        QList<QHostAddress> addresses;
        for (const char* a : r.addresses) addresses << QHostAddress(QString::fromLatin1(a));
        EXPECT_EQ(describeServer(QString::fromLatin1(r.host), addresses).toStdString(), r.said);
    }
}
