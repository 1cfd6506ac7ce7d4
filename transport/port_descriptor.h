// Port descriptors, the one text that records a port: its number, ";" and
// its name with the direction marker ("2;Keyboard<[Inp]>"). Everything that
// builds or reads descriptors goes through here.
#pragma once

#include <QString>
#include <QUuid>

namespace vx5::detail {

inline constexpr QLatin1StringView kInputMarker{"<[Inp]>"};
inline constexpr QLatin1StringView kOutputMarker{"<[Out]>"};
inline constexpr QLatin1StringView kUnknownPortName{"<unknown port name>"};

struct PortDescriptor {
    int number = 0; // 0 when the number field is not a number
    QString name;   // with its marker; empty when the field is missing
};

// "number;name". `name` is the platform's name with its marker, or empty.
QString makeDescriptor(int number, const QString& name);

// Splits at every ";" with empty fields dropped: field 1 is the number, field
// 2 the name, so a name that holds ";" reads back cut at its first ";".
PortDescriptor parseDescriptor(const QString& descriptor);

// The platform's name with the direction marker, which only a name that is
// not empty carries.
QString markedName(const QString& platformName, bool output);

// The name to show users: every marker of either direction removed.
QString withoutMarkers(QString name);

// Catalogue lines, a descriptor and its identity's text joined by "<;>" so
// that they sort together.
QString catalogueLine(const QString& descriptor, const QUuid& id);
struct CatalogueEntry {
    QString descriptor;
    QUuid id;
};
CatalogueEntry splitCatalogueLine(const QString& line);

} // namespace vx5::detail
