// The flasher's loader and the stub's own code on the register model: a 2 MiB job asked at
// 1,500,000 baud proves its rate with line checks through the chip's UART, steps down with the
// stub when the receiver cannot keep up, and is written byte-exact.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QCryptographicHash>

#include <functional>

#include "flasher/job/burnlet.h"
#include "flasher/protocol/maixloader.h"
#include "tests/firmware/modelline.h"

namespace {

using k210regs::Chip;

struct Row {
    const char* name;
    std::function<void(Chip::Config&)> tune;
    qint32 endsAt;
    const char* warning;  // empty: none
};

void PrintTo(const Row& r, std::ostream* os) {
    *os << r.name;
}

class K210StepDown : public testing::TestWithParam<Row> {};

TEST_P(K210StepDown, TwoMiBJobAskedAt1500000EndsByteExactAtARateThatWorks) {
    const Row& r = GetParam();
    Chip::Config config;
    if (r.tune) r.tune(config);
    Chip& chip = k210model::boot(config);
    k210model::ModelPorts ports;
    k210model::ModelClock clock;
    QString out;
    Burnlet job(
        [&](const LogPieces& pieces, const std::optional<QString>& end) {
            QStringList texts;
            for (const LogPiece& p : pieces) texts << p.text();
            out += texts.join(QLatin1Char(' ')) + end.value_or(QStringLiteral("\n"));
        },
        ports, ports, clock);
    job.setColourMode(false);
    job.ISP_RECEIVE_TIMEOUT = 3;
    MAIXLoader loader(job, QStringLiteral("k210regs"), 115200);
    loader.stub_is_builtin = true;
    loader.flash_greeting();
    ASSERT_TRUE(loader.change_baudrate(1500000));
    EXPECT_EQ(loader.prove_rate(1500000, 115200), r.endsAt);
    loader.flash_greeting();
    loader.init_flash(0);

    QByteArray body(2 * 1024 * 1024 - 64, '\0');
    for (int i = 0; i < body.size(); ++i) body[i] = char((i * 131 + i / 251 + (i >> 12)) & 0xFF);
    loader.flash_firmware(body, std::nullopt, 0, true);

    QByteArray image(1, '\0');
    for (int i = 0; i < 4; ++i) image += char(quint32(body.size()) >> (8 * i));
    image += body;
    image += QCryptographicHash::hash(image, QCryptographicHash::Sha256);
    const QByteArray flash(reinterpret_cast<const char*>(chip.flash(1)->memory.data()),
                           int(image.size()));
    EXPECT_TRUE(flash == image);
    EXPECT_EQ(out.count("does not work on this line"), *r.warning ? 1 : 0) << out.toStdString();
    if (*r.warning) {
        EXPECT_TRUE(out.contains(QStringLiteral("[WARN] %1 \n").arg(r.warning)))
            << out.toStdString();
    }
    EXPECT_EQ(loader.port().baudRate(), r.endsAt);
}

INSTANTIATE_TEST_SUITE_P(
    Receivers, K210StepDown,
    testing::Values(
        Row{"currentReceiver", {}, 1500000, ""},
        // The receiver from before 2018 loses back-to-back bytes at 1,500,000 baud and reads
        // 921,600 cleanly.
        Row{"olderReceiver", [](Chip::Config& c) { c.olderReceiver = true; }, 921600,
            "1500000 baud does not work on this line; going on at 921600 baud"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
