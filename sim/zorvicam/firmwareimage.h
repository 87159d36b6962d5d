#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

// The demo's MaixPy firmware files and how the simulated board reads them back from flash.
//
// A firmware file is a plain body, as a flasher takes it. Its version is marked at a fixed
// offset of the body: the text "ZORVICAM-FW " followed by the version ("0.6.2") and a NUL.
// In flash the body sits behind the image header the flasher writes at offset 0: a flag byte
// (0x00: plain), the body length as 4 bytes little-endian, the body, and the SHA-256 of the
// flag, length and body.
namespace fwimage {

constexpr int kVersionOffset = 0x100;
inline const QByteArray kMarker = QByteArrayLiteral("ZORVICAM-FW ");

// A firmware body of `size` bytes carrying `version` ("MAJOR.MINOR.PATCH") at kVersionOffset;
// the rest is filler that depends on the version, so two versions differ throughout. Sizes
// too small for the marker are raised to fit it.
QByteArray makeBody(const QString& version, int size);

// The version marked in `body`, or nullopt when it carries no well-formed marker.
std::optional<QString> versionOf(const QByteArray& body);

// `body` framed as the flasher writes it at flash offset 0 (unencrypted).
QByteArray framed(const QByteArray& body);

// The body of the image framed at the start of `flash`, or nullopt when there is none: a set
// encryption flag (the simulated chip has no key), a length beyond the flash, or a digest that
// does not match.
std::optional<QByteArray> bootableBody(const QByteArray& flash);

}  // namespace fwimage
