// What the kernel says of this process's own threads, by name.
#pragma once

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QList>

#include <utility>

namespace vx5test {

// The lines of /proc/self/task/*/status, split at the first ':' into field
// and value (trimmed), of every thread whose name begins with `name`: one
// list of lines per thread.
inline QList<QList<std::pair<QByteArray, QByteArray>>> threadStatus(const QByteArray& name)
{
    QList<QList<std::pair<QByteArray, QByteArray>>> threads;
    const QDir tasks(QStringLiteral("/proc/self/task"));
    for (const QString& tid : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(tasks.filePath(tid + QStringLiteral("/comm")));
        if (!comm.open(QIODevice::ReadOnly) || !comm.readAll().startsWith(name))
            continue;
        QFile status(tasks.filePath(tid + QStringLiteral("/status")));
        if (!status.open(QIODevice::ReadOnly))
            continue;
        auto& lines = threads.emplace_back();
        for (const QByteArray& line : status.readAll().split('\n')) {
            const qsizetype colon = line.indexOf(':');
            if (colon > 0)
                lines.emplace_back(line.left(colon), line.mid(colon + 1).trimmed());
        }
    }
    return threads;
}

} // namespace vx5test
