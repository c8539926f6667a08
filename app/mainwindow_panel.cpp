// The main window's live value panel.
#include "app/mainwindow.h"
#include "output/panel_text.h"
#include "ui_mainwindow.h"

#include <QApplication>
#include <QScrollBar>
#include <QTextBlock>

void MainWindow::updatePanel(const Measurement &m, const PacketCounters &counters)
{
    setPanelGreyed(false);
    QTextEdit *panel = ui->te_Data;
    const QString text = panelText(m, counters);
    // A view the user has scrolled stays where it is.
    const int scrolledTo = panel->verticalScrollBar()->value();
    QTextDocument *document = panel->document();
    const QStringList lines = text.split(QLatin1Char('\n'));
    if (document->blockCount() != lines.size()) {
        // After a message, or the first time: the whole text in one go.
        panel->setPlainText(text);
    } else {
        // The same lines as last time: only those whose values changed are
        // replaced, in one edit, so the panel lays out and repaints those
        // lines only, and a selection in the others stays.
        QTextCursor cursor(document);
        cursor.beginEditBlock();
        QTextBlock block = document->begin();
        for (const QString &line : lines) {
            if (block.text() != line) {
                cursor.setPosition(block.position());
                cursor.setPosition(block.position() + block.length() - 1, QTextCursor::KeepAnchor);
                cursor.insertText(line);
            }
            block = block.next();
        }
        cursor.endEditBlock();
    }
    panel->verticalScrollBar()->setValue(scrolledTo);
}

void MainWindow::setPanelGreyed(bool greyed)
{
    if (greyed == panelGreyed)
        return;
    panelGreyed = greyed;
    QPalette palette = ui->te_Data->palette();
    const QColor text = greyed ? palette.color(QPalette::Disabled, QPalette::Text)
                               : QApplication::palette(ui->te_Data).color(QPalette::Active, QPalette::Text);
    palette.setColor(QPalette::Active, QPalette::Text, text);
    palette.setColor(QPalette::Inactive, QPalette::Text, text);
    ui->te_Data->setPalette(palette);
}
