/*
 * Draws different words at random from the built-in BIP-39 English list for a mnemonic, and joins
 * words into one string. Each draw takes 8 bytes from OpenSSL's RAND_bytes, and one failed draw
 * discards the whole result.
 */
#include "libsync/e2e/wordlist.h"

#include <QtCore/QLoggingCategory>

#include <openssl/rand.h>

#include <optional>

// Generated at build time from the BIP-39 English list that Debian ships.
#include "libsync/e2e/bip39_english_p.h"

Q_LOGGING_CATEGORY(lcWordList, "brimvale.sync.clientsideencryption", QtInfoMsg)

namespace FRW {

namespace {
    std::optional<int> randomIndexBelow(unsigned bound)
    {
        unsigned char buffer[8];
        if (RAND_bytes(buffer, sizeof(buffer)) != 1)
            return std::nullopt;
        return WordList::indexBelowFromBytes(buffer, bound);
    }
}

int WordList::indexBelowFromBytes(const unsigned char bytes[8], unsigned bound)
{
    quint32 value = 0;
    // Earlier bytes are shifted out of the 32-bit value: bytes ending in 0, 0, 8, 5 give 2053,
    // which for bound 2048 is index 5. The bound must not be 0.
    for (int i = 0; i < 8; ++i)
        value = (value << 8) + bytes[i];
    return static_cast<int>(value % bound);
}

QStringList WordList::getRandomWords(int count)
{
    QStringList words;
    words.reserve(int(std::size(bip39EnglishWords)));
    for (const char *word : bip39EnglishWords)
        words.append(QString::fromLatin1(word));

    QStringList result;
    // More words than the list holds could never all be different, and the loop below would not
    // end.
    if (count <= 0 || count > words.size())
        return result;
    while (result.size() < count) {
        const auto index = randomIndexBelow(unsigned(words.size()));
        if (!index) {
            // A mnemonic from a failed random source would be guessable.
            qCWarning(lcWordList) << "Random byte generation failed!";
            return {};
        }
        const QString &word = words.at(*index);
        if (!result.contains(word))
            result.append(word);
    }
    return result;
}

QString WordList::getUnifiedString(const QStringList &words)
{
    QString result;
    for (const auto &word : words)
        result.append(word);
    return result;
}

}
