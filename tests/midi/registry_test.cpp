// The port identity registry and the accessor on the in-process service,
// through a real settings file in a temporary folder.
#include "midi_test_support.h"
#include "registry_keys.h"

#include <QFile>
#include <QSet>

using namespace vx5::midi;

namespace {

using vx5test::kInIds;
using vx5test::kInNames;
using vx5test::kOutIds;
using vx5test::kOutNames;

using Table = QMap<QUuid, QString>;

// QMap hands out its keys in ascending order, so entry i here belongs to entry i of
// table.values().
QStringList idTexts(const Table& table)
{
    QStringList out;
    for (const QUuid& id : table.keys())
        out.append(id.toString());
    return out;
}

// Runs one accessor over the present ports and releases it; its tables.
struct Tables {
    // The maps go from identity to descriptor, such as "1;Keyboard<[Inp]>". Two ports with equal
    // identities would therefore leave a single entry.
    Table inputs, outputs;
};

class Registry : public vx5test::MidiFixture {
protected:
    Tables run()
    {
        IMIDIPortAccessor_vx5* a = accessor();
        // The result holds its maps by value and is filled before the release, so it stays usable
        // afterwards.
        Tables r{a->plugs(false), a->plugs(true)};
        a->Release();
        return r;
    }
    // Seeds the store with a raw value before an accessor is made, which lets a test start from
    // lists that an ordinary run would not leave behind.
    void write(const char* key, const QVariant& value)
    {
        auto s = store();
        s->setValue(key, value);
    }
};

TEST_F(Registry, FirstRunMintsAndTheSecondGetsTheSameIdentitiesBackWritingNothingNew)
{
    source(QByteArray("Keyboard"));
    source(QByteArray("Pads"));
    destination(QByteArray("Synth"));

    const Tables first = run();
    // The sizes are asserted because first() further down must not be called on an empty map.
    ASSERT_EQ(first.inputs.size(), 2);
    ASSERT_EQ(first.outputs.size(), 1);
    // Compared as sets: the map is ordered by random identities, so whether "1;Keyboard" or
    // "2;Pads" comes first changes from run to run.
    EXPECT_EQ(QSet<QString>(first.inputs.begin(), first.inputs.end()),
              (QSet<QString>{"1;Keyboard<[Inp]>", "2;Pads<[Inp]>"}));
    EXPECT_EQ(first.outputs.first(), QStringLiteral("1;Synth<[Out]>"));
    for (const Table* t : {&first.inputs, &first.outputs})
        for (const QUuid& id : t->keys())
            EXPECT_EQ(id.version(), QUuid::Random);

    // Stored in ascending identity order, names and identities side by side.
    EXPECT_EQ(stored(kInNames), first.inputs.values());
    EXPECT_EQ(stored(kInIds), idTexts(first.inputs));
    EXPECT_EQ(stored(kOutNames), first.outputs.values());
    EXPECT_EQ(stored(kOutIds), idTexts(first.outputs));

    // The four lists joined into one snapshot. If it is equal after the second run, nothing was
    // appended, dropped or reordered in between.
    const QStringList before =
        stored(kInNames) + stored(kInIds) + stored(kOutNames) + stored(kOutIds);
    const Tables second = run();
    EXPECT_EQ(second.inputs, first.inputs);
    EXPECT_EQ(second.outputs, first.outputs);
    EXPECT_EQ(stored(kInNames) + stored(kInIds) + stored(kOutNames) + stored(kOutIds), before);
}

TEST_F(Registry, ARenamedPortGetsANewIdentityAndTheOldEntryStays)
{
    const auto keyboard = source(QByteArray("Keyboard"));
    // There is one input, so the first key is its identity.
    const QUuid old = run().inputs.firstKey();

    // The renamed port takes the place that has become free and is again number 1, so the two
    // descriptors differ in the name alone.
    forget(keyboard);
    const auto renamed = source(QByteArray("Keyboard MkII"));
    const QUuid fresh = run().inputs.firstKey();
    EXPECT_NE(fresh, old);
    // The new pair goes behind the old one, at the same index in both lists.
    EXPECT_EQ(stored(kInNames), (QStringList{"1;Keyboard<[Inp]>", "1;Keyboard MkII<[Inp]>"}));
    EXPECT_EQ(stored(kInIds), (QStringList{old.toString(), fresh.toString()}));

    forget(renamed);
    source(QByteArray("Keyboard"));
    EXPECT_EQ(run().inputs.firstKey(), old) << "the old name at the old place is known again";
    // The returning descriptor "1;Keyboard<[Inp]>" was matched with its stored entry, so no third
    // one was added.
    EXPECT_EQ(stored(kInNames).size(), 2);
}

TEST_F(Registry, TwelvePortsOfOneNameAreTwelvePortsNumberedWithoutLeadingZeros)
{
    for (int i = 0; i < 12; ++i)
        source(QByteArray("Dev"));
    const Table inputs = run().inputs;
    // The match is made on the whole descriptor, number included. Matching on the name alone would
    // give the twelve ports one key, and the map would shrink to one entry.
    ASSERT_EQ(inputs.size(), 12) << "same name, different numbers, different identities";
    QSet<QString> expected;
    for (int n = 1; n <= 12; ++n)
        expected.insert(QStringLiteral("%1;Dev<[Inp]>").arg(n));
    EXPECT_EQ(QSet<QString>(inputs.begin(), inputs.end()), expected);
}

TEST_F(Registry, NamesAreTakenAsTheServiceGivesThem)
{
    source(std::nullopt);           // 1: no name property
    source(QByteArray(""));         // 2: an empty name
    source(QByteArray("\xff\xfe")); // 3: not UTF-8: no name to hand over
    source(QByteArray("a;b"));      // 4
    source(QByteArray("Src"));      // 5
    destination(QByteArray("Out")); // output 1, beside input 1
    IMIDIPortAccessor_vx5* a = accessor();

    const Table& in = a->plugs(false);
    const QSet<QString> descriptors(in.begin(), in.end());
    // Numbers follow the order of creation, and a port without a usable name still uses one up. A
    // missing name property is replaced by "Port #1" with the marker, while an empty or
    // undecodable name leaves just the number and ";". Outputs are counted from 1 separately.
    EXPECT_EQ(descriptors,
              (QSet<QString>{"1;Port #1<[Inp]>", "2;", "3;", "4;a;b<[Inp]>", "5;Src<[Inp]>"}));
    EXPECT_EQ(a->plugs(true).values(), QStringList{"1;Out<[Out]>"});
    EXPECT_EQ(a->numberOfPlugs(false), 5);
    EXPECT_EQ(a->numberOfPlugs(true), 1);

    // Identities are minted anew in this run, so the expected ones have to be looked up from the
    // descriptors.
    const QUuid empty2 = in.key("2;"), empty3 = in.key("3;");
    struct Case {
        QString name;
        QUuid expected;
    };
    // Names are given without their number but with the marker. The descriptor "4;a;b<[Inp]>"
    // falls into "4", "a" and "b<[Inp]>", and the second piece counts as the name, so "a" finds
    // the port and "a;b<[Inp]>" does not. No match gives the null identity.
    const Case cases[] = {
        {"Src<[Inp]>", in.key("5;Src<[Inp]>")},
        {"Port #1<[Inp]>", in.key("1;Port #1<[Inp]>")},
        {"Out<[Out]>", a->plugs(true).firstKey()},
        {"", std::min(empty2, empty3)}, // two unnamed: the smaller identity
        {"Src", QUuid()},               // without its marker
        {"src<[Inp]>", QUuid()},        // case counts
        {"a;b<[Inp]>", QUuid()},        // cut at the ";" when read back
        {"a", in.key("4;a;b<[Inp]>")},
    };
    // The flag is true for each case, yet input names are found as well as the output's.
    for (const Case& c : cases)
        EXPECT_EQ(a->portIdentity(c.name, true), c.expected) << c.name.toStdString();

    // The way back returns the full descriptor, number included, and a fixed text for an identity
    // that is in neither table.
    EXPECT_EQ(a->portName(in.key("5;Src<[Inp]>")), QStringLiteral("5;Src<[Inp]>"));
    EXPECT_EQ(a->portName(a->plugs(true).firstKey()), QStringLiteral("1;Out<[Out]>"));
    EXPECT_EQ(a->portName(QUuid::createUuid()), QStringLiteral("<unknown port name>"));
    a->Release();
}

TEST_F(Registry, UntrustedNamesGoThroughTheStoreAndKeepTheirIdentities)
{
    // Each name strains a different step on the way to the file and back: length, control
    // characters, the separator and markers inside a name, characters with a meaning in settings
    // syntax, QString::arg placeholders, and UTF-8 sequences of three and four bytes.
    const QByteArray names[] = {
        QByteArray(64 * 1024, 'x'),
        "ctrl \x01\x02\x1b\t\r\nend",
        "sep<;>in<;>",
        "<[Inp]>marker<[Out]>",
        "quote\" comma, equals= hash# [group] \\back",
        "%1 %2 %3",
        "\xe2\x99\xab notes \xf0\x9f\x8e\xb9",
    };
    for (const QByteArray& name : names)
        source(name);
    const Tables first = run();
    ASSERT_EQ(first.inputs.size(), 7);
    EXPECT_EQ(stored(kInNames), first.inputs.values());
    const Tables second = run();
    EXPECT_EQ(second.inputs, first.inputs);
    // A name that came back altered would no longer match its port, and an eighth entry would
    // appear.
    EXPECT_EQ(stored(kInNames).size(), 7);
    // Index 6 is the seventh source, hence the number 7.
    EXPECT_TRUE(first.inputs.values().contains(QStringLiteral("7;") + QString::fromUtf8(names[6]) +
                                               QStringLiteral("<[Inp]>")));
}

TEST_F(Registry, ADamagedRegistryIsReadAsFarAsItGoesAndNothingStoredIsLost)
{
    const QString known = QUuid::createUuid().toString();
    struct Case {
        const char* what;
        QVariant names, ids;
        bool firstKnown;             // port 1 gets `known`
        QStringList keptNames;       // what was stored, still in front
        QSet<QString> appendedNames; // then appended, in identity order
    };
    // In the first two cases port 2 finds its name but no usable identity beside it, so its entry
    // is appended although the same name is already stored. In the last, the number is read as the
    // single text "42", which matches neither port, so both are appended.
    const Case cases[] = {
        {"identities list shorter",
         QStringList{"1;A<[Inp]>", "2;B<[Inp]>"},
         QStringList{known},
         true,
         {"1;A<[Inp]>", "2;B<[Inp]>"},
         {"2;B<[Inp]>"}},
        {"identity text that does not parse",
         QStringList{"1;A<[Inp]>", "2;B<[Inp]>"},
         QStringList{known, "not a uuid"},
         true,
         {"1;A<[Inp]>", "2;B<[Inp]>"},
         {"2;B<[Inp]>"}},
        {"single texts, not lists",
         QString("1;A<[Inp]>"),
         QString(known),
         true,
         {"1;A<[Inp]>"},
         {"2;B<[Inp]>"}},
        {"a number under the names key",
         42,
         QStringList{known},
         false,
         {"42"},
         {"1;A<[Inp]>", "2;B<[Inp]>"}},
    };
    source(QByteArray("A"));
    source(QByteArray("B"));
    for (const Case& c : cases) {
        // The same two ports serve all cases, so the entries of the case before have to go first.
        store()->clear();
        write(kInNames, c.names);
        write(kInIds, c.ids);
        // Read through the same list conversion as later on, so that a single text counts as a
        // list of one.
        const QStringList idsBefore = store()->value(kInIds).toStringList();
        const Tables r = run();
        EXPECT_EQ(r.inputs.contains(QUuid::fromString(known)), c.firstKnown) << c.what;
        if (c.firstKnown) {
            EXPECT_EQ(r.inputs.value(QUuid::fromString(known)), "1;A<[Inp]>") << c.what;
        }
        const QStringList namesAfter = stored(kInNames);
        // Splits the list after the stored part: the front must be unchanged and in order, the
        // rest is compared as a set because its order depends on the identities.
        const qsizetype kept = c.keptNames.size();
        EXPECT_EQ(namesAfter.mid(0, kept), c.keptNames) << c.what;
        const QStringList appended = namesAfter.mid(kept);
        EXPECT_EQ(QSet<QString>(appended.begin(), appended.end()), c.appendedNames) << c.what;
        const QStringList idsAfter = stored(kInIds);
        EXPECT_EQ(idsAfter.mid(0, idsBefore.size()), idsBefore) << c.what;
        // Identities grow by as many entries as names do. With the shorter list, one identity and
        // one appended name make two identities, while the names then number three.
        EXPECT_EQ(idsAfter.size(), idsBefore.size() + appended.size()) << c.what;
    }
}

TEST_F(Registry, TwoPortsWithoutUsableIdentitiesCollideOnTheNullIdentity)
{
    source(QByteArray("A"));
    source(QByteArray("B"));
    // Port 1 is paired with a text that does not parse, and port 2 has no identity at its index.
    // Both get the null identity instead of a fresh one.
    write(kInNames, QStringList{"1;A<[Inp]>", "2;B<[Inp]>"});
    write(kInIds, QStringList{"junk"});
    const Tables r = run();
    EXPECT_EQ(r.inputs, (Table{{QUuid(), "2;B<[Inp]>"}})) << "the later port replaces the earlier";
    // One identity is appended for two ports, since the table that is written holds one entry
    // after the collision.
    EXPECT_EQ(stored(kInIds), (QStringList{"junk", QUuid().toString()}));
}

TEST_F(Registry, TwoAccessorsReleasingOneAfterTheOtherBothAppend)
{
    source(QByteArray("Keyboard"));
    // Both accessors exist before either is released, so each mints its own identity for the same
    // port.
    IMIDIPortAccessor_vx5* a = accessor();
    IMIDIPortAccessor_vx5* b = accessor();
    const QUuid ida = a->plugs(false).firstKey(), idb = b->plugs(false).firstKey();
    ASSERT_NE(ida, idb) << "neither knew of the other";
    a->Release();
    b->Release();
    // The second release adds to what the first one wrote instead of putting back the lists as
    // they were when b was made.
    EXPECT_EQ(stored(kInNames), (QStringList{"1;Keyboard<[Inp]>", "1;Keyboard<[Inp]>"}));
    EXPECT_EQ(stored(kInIds), (QStringList{ida.toString(), idb.toString()}));
    EXPECT_EQ(run().inputs.firstKey(), ida) << "the first stored entry counts";
}

TEST_F(Registry, WithNoPortsTheStoredListsAreWrittenBackUnchanged)
{
    write(kOutNames, QStringList{"1;Gone<[Out]>", "2;Also gone<[Out]>"});
    // The second text is no identity at all. It has to come back as it was, so stored entries are
    // not dropped for being unreadable.
    write(kOutIds, QStringList{"{00000000-0000-0000-0000-000000000001}", "x"});
    IMIDIPortAccessor_vx5* a = accessor();
    EXPECT_EQ(a->numberOfPlugs(false), 0);
    EXPECT_EQ(a->numberOfPlugs(true), 0);
    a->Release();
    EXPECT_EQ(stored(kOutNames), (QStringList{"1;Gone<[Out]>", "2;Also gone<[Out]>"}));
    EXPECT_EQ(stored(kOutIds), (QStringList{"{00000000-0000-0000-0000-000000000001}", "x"}));
    EXPECT_TRUE(stored(kInNames).isEmpty());
    EXPECT_TRUE(QFile::exists(store()->fileName())) << "the store is a real file";
}

} // namespace
