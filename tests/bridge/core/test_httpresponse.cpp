/*
 * Feeds literal server answers to an HttpResponse and checks the state, body and failure text it
 * ends with. Both tests go through read(), which hands over the bytes, reports the close and
 * gathers the result. The first compares readings in small pieces with the reading in one go; the
 * second expects bad heads to be refused with an exact message.
 */
#include "bridge/update/httpresponse.h"

#include <gtest/gtest.h>

namespace {

struct Outcome {
    HttpResponse::State state;
    QByteArray body;
    QString failure;
};

// Feeds `bytes` in pieces of `piece` bytes (all at once for 0), then the connection's close.
Outcome read(const QByteArray& bytes, int piece, bool close = true) {
    HttpResponse r;
    QByteArray body;
    // An empty answer makes the step 0, but the loop then has no turn, so closed() is the only
    // event the reader sees.
    const int step = piece > 0 ? piece : int(bytes.size());
    // The state is not looked at between pieces, so bytes keep coming after the answer has ended:
    // in the "length" row nine bytes follow wxyz and must not reach the body.
    for (int i = 0; i < bytes.size(); i += step)
        r.feed(bytes.constData() + i, qMin(step, int(bytes.size()) - i), body);
    // With neither a length nor chunks, the close is what ends the body. It also makes a chunked
    // body without its 0 chunk fail.
    if (close) r.closed();
    return {r.state(), body, r.failure()};
}

}  // namespace

// The framing's state carries across any split of the bytes: a line end cut between its CR and
// LF, a size line cut in its digits, a chunk cut anywhere.
TEST(HttpResponseReader, AnySplitOfTheBytesReadsTheSame) {
    // Chunk sizes are hexadecimal: 0A announces the ten bytes 0123456789.
    const QByteArray head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    struct Row {
        const char* name;
        QByteArray bytes;
        HttpResponse::State state;
        // Bytes delivered before a failure stay in the body, so failed rows expect abc too.
        QByteArray body;
    } rows[] = {
        {"chunks and a trailer", head + "3;ext=1\r\nabc\r\n0A\r\n0123456789\r\n0\r\nX: y\r\n\r\n",
         HttpResponse::State::Complete, "abc0123456789"},
        {"bare line feeds", head + "3\nabc\n0\n\n", HttpResponse::State::Complete, "abc"},
        {"a CR not followed by LF", head + "3\r\nabc\rX0\r\n\r\n", HttpResponse::State::Failed,
         "abc"},
        {"no last chunk", head + "3\r\nabc\r\n", HttpResponse::State::Failed, "abc"},
        {"length", "HTTP/1.0 200 OK\r\nContent-Length: 4\r\n\r\nwxyz-not-read",
         HttpResponse::State::Complete, "wxyz"},
        {"until the close", "HTTP/1.1 200 OK\r\n\r\nall of it", HttpResponse::State::Complete,
         "all of it"},
        {"interim answer first",
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
         HttpResponse::State::Complete, "ok"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const Outcome whole = read(r.bytes, 0);
        EXPECT_EQ(whole.state, r.state) << whole.failure.toStdString();
        EXPECT_EQ(whole.body, r.body);
        // Pieces of 1 put a cut between every two bytes, including each CR and LF.
        for (int piece : {1, 2, 3, 7}) {
            SCOPED_TRACE(piece);
            const Outcome split = read(r.bytes, piece);
            EXPECT_EQ(split.state, whole.state);
            EXPECT_EQ(split.body, whole.body);
            EXPECT_EQ(split.failure, whole.failure);
        }
    }
}

TEST(HttpResponseReader, HeadsThatAreNoHttpAnswerFail) {
    const std::pair<QByteArray, const char*> rows[] = {
        {"SSH-2.0-OpenSSH\r\n\r\n", "the server's answer is not HTTP/1.x"},
        {"HTTP/1.1 2000 OK\r\n\r\n", "the server's answer is not HTTP/1.x"},
        {"HTTP/1.1 200 OK\r\n folded: value\r\n\r\n",
         "the server's answer holds a malformed header line"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n",
         "the server's Content-Length is not one number"},
        {"HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n",
         "the server's Content-Length is not one number"},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
         "the server sent the file encoded (gzip, chunked); only unencoded files are taken"},
        {"HTTP/1.1 200 OK\r\nContent-Le",
         "the connection closed before the server's answer head "
         "was complete"},
        {"", "the server closed the connection without answering"},
    };
    for (const auto& [bytes, failure] : rows) {
        SCOPED_TRACE(bytes.toStdString());
        // The last two rows fail only through the close that read() reports.
        const Outcome o = read(bytes, 0);
        EXPECT_EQ(o.state, HttpResponse::State::Failed);
        EXPECT_EQ(o.failure.toStdString(), failure);
    }
}
