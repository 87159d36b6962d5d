/*
 * Handles the Telnet side of RFC 2217 without touching a socket. receive runs incoming bytes
 * through a state machine that returns the serial data, passes option verbs to negotiate and
 * completed subnegotiations to subnegotiation. Replies owed to the server pile up in replies_
 * until the owner fetches them with takeReplies and sends them. Answers to port commands are
 * counted and stored by command code, which lets the owner notice a new one. The free functions
 * build the outgoing bytes.
 */
#include "rfc2217session.h"

namespace rfc2217 {

namespace {
// Options this side performs when asked (DO), and options it lets the server perform (WILL).
bool weWill(quint8 option) {
    return option == BINARY || option == SGA || option == COM_PORT_OPTION;
}
bool weLetServer(quint8 option) {
    return option == BINARY || option == SGA;
}
}  // namespace

// A single IAC (0xFF) would start a command at the receiver, so each one is sent twice: 41 FF 42
// becomes 41 FF FF 42.
QByteArray escape(const QByteArray& data) {
    const qsizetype ffs = data.count(char(IAC));
    if (ffs == 0) return data;
    QByteArray out;
    out.reserve(data.size() + ffs);
    for (const char c : data) {
        out.append(c);
        if (quint8(c) == IAC) out.append(c);
    }
    return out;
}

QByteArray command(quint8 code, const QByteArray& value) {
    QByteArray out;
    out.append(char(IAC)).append(char(SB)).append(char(COM_PORT_OPTION)).append(char(code));
    // Only the value is escaped, as the framing bytes must stay commands. A rate of 65535, 00 00
    // FF FF, therefore takes six bytes.
    out.append(escape(value));
    out.append(char(IAC)).append(char(SE));
    return out;
}

QByteArray setBaudRate(quint32 baud) {
    QByteArray value;
    for (int shift = 24; shift >= 0; shift -= 8) value.append(char((baud >> shift) & 0xFF));
    return command(SET_BAUDRATE, value);
}

Session::Session() {
    // These flags mark the requests made by greeting as already sent, so the two lists must agree.
    // A missing flag would make negotiate answer the server's reply with a needless one.
    for (quint8 o : {BINARY, SGA, COM_PORT_OPTION}) usAsked_[o] = true;
    for (quint8 o : {BINARY, SGA}) himAsked_[o] = true;
}

QByteArray Session::greeting() const {
    QByteArray out;
    const quint8 requests[][2] = {
        {WILL, BINARY}, {DO, BINARY}, {WILL, SGA}, {DO, SGA}, {WILL, COM_PORT_OPTION}};
    for (const auto& r : requests) out.append(char(IAC)).append(char(r[0])).append(char(r[1]));
    return out;
}

QByteArray Session::takeReplies() {
    QByteArray out;
    out.swap(replies_);
    return out;
}

void Session::reply(quint8 verb, quint8 option) {
    replies_.append(char(IAC)).append(char(verb)).append(char(option));
}

// The state lives in the object, so a sequence may be split between two calls at any byte: an IAC
// that ends one chunk is completed by the first byte of the next.
QByteArray Session::receive(const QByteArray& bytes) {
    QByteArray data;
    data.reserve(bytes.size());
    for (const char ch : bytes) {
        const quint8 c = quint8(ch);
        switch (state_) {
            case State::Data:
                if (c == IAC)
                    state_ = State::Iac;
                else
                    data.append(ch);
                break;
            case State::Iac:
                if (c == IAC) {
                    data.append(ch);
                    state_ = State::Data;
                } else if (c == SB) {
                    state_ = State::SbOption;
                } else if (c >= WILL) {
                    verb_ = c;
                    state_ = State::Verb;
                } else {
                    // NOP, go-ahead, break and the other one-byte commands carry nothing for a
                    // serial line.
                    state_ = State::Data;
                }
                break;
            case State::Verb:
                negotiate(verb_, c);
                state_ = State::Data;
                break;
            case State::SbOption:
                sbOption_ = c;
                sbData_.clear();
                sbOverflow_ = false;
                state_ = State::SbData;
                break;
            case State::SbData:
                if (c == IAC) {
                    state_ = State::SbIac;
                } else if (sbData_.size() < kMaxSubnegotiation) {
                    sbData_.append(ch);
                } else {
                    // The rest is still read up to its end, but the whole subnegotiation is then
                    // ignored, so a cut-off value is not taken for an answer.
                    sbOverflow_ = true;
                }
                break;
            case State::SbIac:
                if (c == IAC) {
                    if (sbData_.size() < kMaxSubnegotiation)
                        sbData_.append(ch);
                    else
                        sbOverflow_ = true;
                    state_ = State::SbData;
                } else if (c == SE) {
                    if (!sbOverflow_) subnegotiation();
                    state_ = State::Data;
                } else {
                    // A command inside a subnegotiation ends it unfinished; the command itself
                    // is read as if the subnegotiation had been closed.
                    state_ = State::Iac;
                    const char again = ch;
                    // The nested call handles this byte in state Iac and leaves state_ set for the
                    // next one. It cannot nest further, because it does not start in a
                    // subnegotiation.
                    data.append(receive(QByteArray(1, again)));
                }
                break;
        }
    }
    return data;
}

// Replies only when an option changes without having been asked for, or must be refused. Answering
// an acknowledgement too could keep both sides replying to each other forever.
void Session::negotiate(quint8 verb, quint8 option) {
    switch (verb) {
        case DO:
            if (weWill(option)) {
                // A DO that answers our own WILL, or repeats one already in force, gets no reply.
                if (!usOn_[option] && !usAsked_[option]) reply(WILL, option);
                usOn_[option] = true;
                usAsked_[option] = false;
                if (option == COM_PORT_OPTION) comPort_ = Answer::Yes;
            } else {
                reply(WONT, option);
            }
            break;
        case DONT:
            // A DONT for an option that was merely offered is the server's refusal and needs no
            // reply; only one in use is given up with WONT.
            if (usOn_[option]) reply(WONT, option);
            usOn_[option] = false;
            usAsked_[option] = false;
            if (option == COM_PORT_OPTION) comPort_ = Answer::No;
            break;
        case WILL:
            if (weLetServer(option)) {
                if (!himOn_[option] && !himAsked_[option]) reply(DO, option);
                himOn_[option] = true;
                himAsked_[option] = false;
            } else {
                reply(DONT, option);
            }
            break;
        case WONT:
            if (himOn_[option]) reply(DONT, option);
            himOn_[option] = false;
            himAsked_[option] = false;
            break;
    }
}

void Session::subnegotiation() {
    // Other options and empty bodies carry no command code, and sbData_[0] below needs at least
    // one byte.
    if (sbOption_ != COM_PORT_OPTION || sbData_.isEmpty()) return;
    const quint8 code = quint8(sbData_[0]);
    const QByteArray value = sbData_.mid(1);
    if (code == SERVER_OFFSET + NOTIFY_LINESTATE && value.size() == 1) {
        lineState_ = quint8(value[0]);
    } else if (code == SERVER_OFFSET + NOTIFY_MODEMSTATE && value.size() == 1) {
        modemState_ = quint8(value[0]);
    } else if (code > SERVER_OFFSET) {
        // RFC 2217 has the server answer with the request's code plus 100, so an answer to
        // SET-BAUDRATE, code 1, arrives as 101 and is filed under 1, the code that confirm asks
        // for.
        const quint8 request = code - SERVER_OFFSET;
        answers_[request] += 1;
        lastAnswer_[request] = value;
    }
}

}  // namespace rfc2217
