/*
 * Checks that the shipped interface description matches what the running service introspects. Both
 * XML texts go through members(), which turns each method, signal and property of the named
 * interface into one line, and the two sorted lists are compared whole. The service runs without
 * the emulated module, and the test is skipped when the world cannot run that way.
 */
#include "service_contract.h"
#include "service_world.h"

#include <QDBusMessage>
#include <QFile>
#include <QXmlStreamReader>

#include <gtest/gtest.h>

namespace {

const QString kName = QString::fromLatin1(qfm::service::kInterfaceName);

// Each member of the interface as one line: kind, name and arguments with their types
// and names, in-arguments apart from out-arguments (introspection may interleave them).
QStringList members(const QString &xml)
{
    QStringList lines;
    QXmlStreamReader reader(xml);
    bool inInterface = false;
    QString member;
    QStringList in;
    QStringList out;
    while (!reader.atEnd()) {
        reader.readNext();
        const QString element = reader.name().toString();
        const QXmlStreamAttributes attributes = reader.attributes();
        if (reader.isStartElement() && element == QLatin1String("interface")) {
            // Only the interface named kName is read; any other interface in the same text is
            // skipped until its end element.
            inInterface = attributes.value(QLatin1String("name")) == kName;
        } else if (!inInterface) {
            continue;
        } else if (reader.isStartElement() && (element == QLatin1String("method") || element == QLatin1String("signal"))) {
            member = element + QLatin1Char(' ') + attributes.value(QLatin1String("name"));
            in.clear();
            out.clear();
        } else if (reader.isStartElement() && element == QLatin1String("arg")) {
            // An argument without a name leaves a trailing space, which trimmed() removes so that
            // both sources agree.
            const QString arg = attributes.value(QLatin1String("type")) + QLatin1Char(' ')
                + attributes.value(QLatin1String("name"));
            // Signal arguments carry no direction and are always sent, so they count as out.
            const bool isOut = attributes.value(QLatin1String("direction")) == QLatin1String("out")
                || member.startsWith(QLatin1String("signal"));
            (isOut ? out : in) << arg.trimmed();
        } else if (reader.isStartElement() && element == QLatin1String("property")) {
            // Properties have no arguments, so their line is written at the start element.
            lines << QStringLiteral("property %1 %2 %3")
                         .arg(attributes.value(QLatin1String("name")), attributes.value(QLatin1String("type")),
                              attributes.value(QLatin1String("access")));
        } else if (reader.isEndElement() && (element == QLatin1String("method") || element == QLatin1String("signal"))) {
            // Written at the end element, once every argument is collected; a method with one
            // in-argument gives, for example, "method M(s a) -> ()".
            lines << QStringLiteral("%1(%2) -> (%3)").arg(member, in.join(QLatin1String(", ")),
                                                          out.join(QLatin1String(", ")));
        } else if (reader.isEndElement() && element == QLatin1String("interface")) {
            inInterface = false;
        }
    }
    // Sorting removes any difference in member order between the file and introspection.
    lines.sort();
    return lines;
}

} // namespace

TEST(InterfaceDescription, IsWhatTheRunningServiceIntrospects)
{
    QFile shipped(QStringLiteral(QFM_INTERFACE_XML));
    ASSERT_TRUE(shipped.open(QIODevice::ReadOnly)) << QFM_INTERFACE_XML;
    const QStringList described = members(QString::fromUtf8(shipped.readAll()));
    ASSERT_FALSE(described.isEmpty()) << "no interface " << kName.toStdString() << " in the description";

    ServiceProcess::Options options;
    options.emulated = false;
    ServiceWorld world(options);
    if (!world.unavailable().isEmpty())
        GTEST_SKIP() << world.unavailable().toStdString();
    ASSERT_TRUE(world.problem().isEmpty()) << world.problem().toStdString();

    const QDBusMessage reply = world.bus().connection().call(QDBusMessage::createMethodCall(
        QString::fromLatin1(qfm::service::kBusName), QString::fromLatin1(qfm::service::kObjectPath),
        QStringLiteral("org.freedesktop.DBus.Introspectable"), QStringLiteral("Introspect")));
    ASSERT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();

    const QStringList introspected = members(reply.arguments().value(0).toString());
    // Compared as joined strings so that a failure prints both whole lists.
    EXPECT_EQ(introspected.join(QLatin1Char('\n')).toStdString(),
              described.join(QLatin1Char('\n')).toStdString());
}
