/*
 * Packs a port's number and marked name into one text and its identity into a longer one, and
 * takes both apart again. The functions keep no state, so each split depends only on the
 * separators that its counterpart wrote.
 */
#include "port_descriptor.h"

#include <QStringList>

namespace vx5::detail {

namespace {
constexpr QLatin1StringView kCatalogueSeparator{"<;>"};
}

QString makeDescriptor(int number, const QString& name)
{
    // The name goes in last, so a "%1" inside it stays as it is.
    return QStringLiteral("%1%2%3").arg(qlonglong(number), 0, 10).arg(QLatin1Char(';')).arg(name);
}

PortDescriptor parseDescriptor(const QString& descriptor)
{
    // An unnamed port's "3;" yields the single field "3", hence the size checks below.
    const QStringList fields = descriptor.split(QLatin1Char(';'), Qt::SkipEmptyParts);
    PortDescriptor result;
    if (!fields.isEmpty())
        result.number = fields.at(0).toInt(nullptr, 10);
    if (fields.size() > 1)
        result.name = fields.at(1);
    return result;
}

QString markedName(const QString& platformName, bool output)
{
    if (platformName.isEmpty())
        return platformName;
    return platformName + (output ? kOutputMarker : kInputMarker);
}

QString withoutMarkers(QString name)
{
    return name.remove(kInputMarker).remove(kOutputMarker);
}

QString catalogueLine(const QString& descriptor, const QUuid& id)
{
    return descriptor + kCatalogueSeparator + id.toString();
}

CatalogueEntry splitCatalogueLine(const QString& line)
{
    // The identity's text never holds the separator, but a port's name may:
    // the identity is what follows the last one, the descriptor all before.
    const qsizetype at = line.lastIndexOf(kCatalogueSeparator);
    // Without a separator the whole line is the descriptor, with a null identity.
    if (at < 0)
        return {line, QUuid()};
    return {line.left(at),
            QUuid::fromString(QStringView(line).mid(at + kCatalogueSeparator.size()))};
}

} // namespace vx5::detail
