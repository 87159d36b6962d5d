#pragma once

// Test pictures and the libjpeg command-line programs as an independent reference: what cjpeg
// and djpeg make of them is made before the tests run (fixtures.py beside this file).

#include "tests/common/fixture.h"

#include <QByteArray>
#include <QStringList>

// Bytes from a list of chars (Qt 5's QByteArray has no list constructor).
inline QByteArray chars(std::initializer_list<char> c) {
    return QByteArray(c.begin(), int(c.size()));
}

struct TestPicture {
    int width = 0, height = 0;
    bool gray = false;
    QByteArray pnm;  // binary PPM (P6) or PGM (P5)

    // A picture with gradients, hard edges and fine detail, so every stage of a decoder shows.
    static TestPicture make(int width, int height, bool gray) {
        TestPicture p{width, height, gray, {}};
        p.pnm = QByteArray(gray ? "P5\n" : "P6\n") + QByteArray::number(width) + ' ' +
                QByteArray::number(height) + "\n255\n";
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                const int r = (x * 255) / std::max(1, width - 1);
                const int g = ((x / 8 + y / 8) & 1) ? 220 : 40;
                const int b = (x * y + 3 * y) & 0xFF;
                if (gray)
                    p.pnm += char((r + g + b) / 3);
                else
                    p.pnm += chars({char(r), char(g), char(b)});
            }
        }
        return p;
    }

    static QByteArray run(const QString& program, const QStringList& args, const QByteArray& in) {
        return fixture::output({program, args, {}, in});
    }

    // The picture compressed by cjpeg with `args`.
    QByteArray cjpeg(const QStringList& args) const { return run("cjpeg", args, pnm); }

    // djpeg's decoding of `jpeg`, as RGBA bytes with alpha 255 (gray output expanded).
    static QByteArray djpegRgba(const QByteArray& jpeg, const QStringList& args = {}) {
        const QByteArray out = run("djpeg", args + QStringList{"-pnm"}, jpeg);
        // Header: magic, width, height, maxval, each followed by one whitespace byte.
        QList<QByteArray> fields;
        int pos = 0;
        while (fields.size() < 4 && pos < out.size()) {
            int end = pos;
            while (end < out.size() && !QByteArray(" \n\t\r").contains(out[end])) ++end;
            fields.append(out.mid(pos, end - pos));
            pos = end + 1;
        }
        if (fields.size() < 4) return {};
        const bool isGray = fields[0] == "P5";
        const QByteArray pixels = out.mid(pos);
        QByteArray rgba;
        const int step = isGray ? 1 : 3;
        for (int i = 0; i + step <= pixels.size(); i += step) {
            if (isGray)
                rgba += chars({pixels[i], pixels[i], pixels[i], char(0xFF)});
            else
                rgba += chars({pixels[i], pixels[i + 1], pixels[i + 2], char(0xFF)});
        }
        return rgba;
    }
};
