#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>

#include <array>

// Telnet (RFC 854/855) with the COM-PORT-OPTION of RFC 2217, as the client side of a port
// server speaks it. No socket here: bytes from the server go in through receive(), the data
// bytes come out, and the answers the negotiation needs wait in takeReplies(). A sequence may
// be split anywhere between two calls.
namespace rfc2217 {

// Telnet commands.
enum : quint8 {
    SE = 240,
    SB = 250,
    WILL = 251,
    WONT = 252,
    DO = 253,
    DONT = 254,
    IAC = 255,
};

// Telnet options this client knows.
enum : quint8 {
    BINARY = 0,
    ECHO = 1,
    SGA = 3,
    COM_PORT_OPTION = 44,
};

// COM-PORT-OPTION commands, client to server; the server answers with the same code plus
// SERVER_OFFSET.
enum : quint8 {
    SET_BAUDRATE = 1,
    SET_DATASIZE = 2,
    SET_PARITY = 3,
    SET_STOPSIZE = 4,
    SET_CONTROL = 5,
    NOTIFY_LINESTATE = 6,
    NOTIFY_MODEMSTATE = 7,
    PURGE_DATA = 12,
    SERVER_OFFSET = 100,
};

// Values of SET-CONTROL, SET-PARITY, SET-STOPSIZE and PURGE-DATA that this client sends.
enum : quint8 {
    CONTROL_DTR_ON = 8,
    CONTROL_DTR_OFF = 9,
    CONTROL_RTS_ON = 11,
    CONTROL_RTS_OFF = 12,
    PARITY_NONE = 1,
    STOPSIZE_1 = 1,
    PURGE_RECEIVE = 1,
    PURGE_TRANSMIT = 2,
};

// Doubles every 0xFF so that data bytes are never read as a command.
QByteArray escape(const QByteArray& data);

// One COM-PORT-OPTION command with its value, framed and escaped.
QByteArray command(quint8 code, const QByteArray& value);
// SET-BAUDRATE with the rate as four bytes in network order (0 asks for the current rate).
QByteArray setBaudRate(quint32 baud);

class Session {
  public:
    Session();

    // The client's opening requests: binary both ways, suppress go-ahead both ways, and
    // COM-PORT-OPTION from this side.
    QByteArray greeting() const;

    // Takes bytes from the server and returns the data bytes among them.
    QByteArray receive(const QByteArray& bytes);
    // The answers owed to the server since the last call.
    QByteArray takeReplies();

    // The server agreed to COM-PORT-OPTION (DO), or refused it (DONT).
    bool comPortAccepted() const { return comPort_ == Answer::Yes; }
    bool comPortRefused() const { return comPort_ == Answer::No; }

    // How many answers to COM-PORT-OPTION command `code` (client-side code) have arrived, and
    // the value of the latest one.
    quint64 answers(quint8 code) const { return answers_.value(code); }
    QByteArray lastAnswer(quint8 code) const { return lastAnswer_.value(code); }
    // The latest line-state and modem-state notifications (0 before any).
    quint8 lineState() const { return lineState_; }
    quint8 modemState() const { return modemState_; }

  private:
    enum class State { Data, Iac, Verb, SbOption, SbData, SbIac };
    enum class Answer { Pending, Yes, No };

    void negotiate(quint8 verb, quint8 option);
    void subnegotiation();
    void reply(quint8 verb, quint8 option);

    // Caps the kept payload of one subnegotiation: the server controls its length, and no
    // COM-PORT-OPTION answer is longer than a few bytes.
    static constexpr int kMaxSubnegotiation = 64;

    State state_ = State::Data;
    quint8 verb_ = 0;
    quint8 sbOption_ = 0;
    QByteArray sbData_;
    bool sbOverflow_ = false;
    QByteArray replies_;
    // Per option: enabled on our side (we WILL) / on the server's side (it WILL), and whether
    // our own request for it is still unanswered.
    std::array<bool, 256> usOn_{};
    std::array<bool, 256> himOn_{};
    std::array<bool, 256> usAsked_{};
    std::array<bool, 256> himAsked_{};
    Answer comPort_ = Answer::Pending;
    QHash<quint8, quint64> answers_;
    QHash<quint8, QByteArray> lastAnswer_;
    quint8 lineState_ = 0;
    quint8 modemState_ = 0;
};

}  // namespace rfc2217
