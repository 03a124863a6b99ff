/*
 * The PNG is put together by hand: one row of pixels is built, repeated for the full height,
 * compressed with zlib and wrapped in the three chunks a minimal PNG needs. Sizes outside the
 * limits and a failed compression both give an empty array, so callers can test for that.
 */
#include "devserver/solidpng.h"

#include <QtCore/QtEndian>

#include <zlib.h>

namespace DevServer {

namespace {
    // PNG stores its integers with the most significant byte first: a width of 256 is written as
    // 00 00 01 00.
    void appendBigEndian(QByteArray &out, quint32 value)
    {
        char bytes[4];
        qToBigEndian(value, bytes);
        out.append(bytes, 4);
    }

    // The length counts the data alone, but the checksum covers the type and the data, so the two
    // are joined first. IEND therefore has length 0 and still a checksum over its four letters.
    void appendChunk(QByteArray &out, const char type[4], const QByteArray &data)
    {
        appendBigEndian(out, quint32(data.size()));
        const QByteArray typed = QByteArray(type, 4) + data;
        out.append(typed);
        appendBigEndian(out, quint32(crc32(0, reinterpret_cast<const Bytef *>(typed.constData()), uInt(typed.size()))));
    }
}

// The product is taken in 64 bits because 65536 x 65536 would wrap to 0 in 32 bits and pass the
// limit.
QByteArray solidPng(int width, int height, quint8 red, quint8 green, quint8 blue)
{
    // A picture of more than 16 million pixels is no preview anyone asks for.
    if (width < 1 || height < 1 || qint64(width) * height > 16 * 1024 * 1024)
        return {};

    // Every row: filter type 0, then the pixels.
    QByteArray row(1 + 3 * qsizetype(width), Qt::Uninitialized);
    row[0] = 0;
    for (int x = 0; x < width; ++x) {
        // Pixel x starts at byte 1 + 3x, after the filter byte: pixel 1 fills bytes 4 to 6, and a
        // row of two pixels is 7 bytes long.
        row[1 + 3 * x] = char(red);
        row[2 + 3 * x] = char(green);
        row[3 + 3 * x] = char(blue);
    }
    QByteArray raw;
    raw.reserve(row.size() * height);
    for (int y = 0; y < height; ++y)
        raw.append(row);

    // compressBound() gives the worst case, so the buffer is large enough; compress2() then
    // overwrites the variable with the size really used, and the rest is cut off below.
    uLongf compressedSize = compressBound(uLong(raw.size()));
    QByteArray compressed(qsizetype(compressedSize), Qt::Uninitialized);
    if (compress2(reinterpret_cast<Bytef *>(compressed.data()), &compressedSize, reinterpret_cast<const Bytef *>(raw.constData()), uLong(raw.size()),
                  Z_BEST_SPEED) != Z_OK)
        return {};
    compressed.truncate(qsizetype(compressedSize));

    QByteArray header;
    appendBigEndian(header, quint32(width));
    appendBigEndian(header, quint32(height));
    header.append(char(8)); // bits per sample
    header.append(char(2)); // colour type: RGB
    header.append(char(0)); // compression: deflate
    header.append(char(0)); // filter method
    header.append(char(0)); // no interlace

    QByteArray png("\x89PNG\r\n\x1a\n", 8);
    appendChunk(png, "IHDR", header);
    appendChunk(png, "IDAT", compressed);
    appendChunk(png, "IEND", QByteArray());
    return png;
}

}
