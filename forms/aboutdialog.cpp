#include "forms/aboutdialog.h"
#include "ui_aboutdialog.h"

#include <QDebug>
#include <QFile>
#include <QMovie>

namespace {
const QString logoMoviePath = QStringLiteral(":/images/images/logo_g.gif");
}

AboutDialog::AboutDialog(QWidget *parent, QString version)
    : QDialog(parent), ui(new Ui::AboutDialog)
{
    ui->setupUi(this);
    connect(ui->pb_OK, SIGNAL(clicked()), this, SLOT(hide()));
    ui->labelVersion->setText(version);

    // Without the compiled-in animation the dialog still works, only without
    // its logo.
    if (QFile::exists(logoMoviePath)) {
        // The label does not take ownership of the movie; the dialog does.
        logo = new QMovie(logoMoviePath, QByteArray(), this);
        // Its few small frames are decoded once and kept, instead of anew
        // for every frame shown.
        logo->setCacheMode(QMovie::CacheAll);
        ui->label->setMovie(logo);
        logo->start();
        // Started on its first frame, it waits until the dialog is shown:
        // running while nobody sees it cost a wake-up five times a second.
        logo->setPaused(true);
    } else {
        qDebug().nospace() << "*** Error - Resource path not found : " << logoMoviePath.toLatin1();
    }
}

AboutDialog::~AboutDialog()
{
    delete ui;
}

void AboutDialog::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    if (logo)
        logo->setPaused(false);
}

void AboutDialog::hideEvent(QHideEvent *event)
{
    QDialog::hideEvent(event);
    if (logo)
        logo->setPaused(true);
}
