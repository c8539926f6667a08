#pragma once

#include <QDialog>
#include <QString>

namespace Ui {
class AboutDialog;
}

class QMovie;

// The "Über" dialog: program version, author, web address, copyright years
// and the animated logo. Created once by the main window and only shown and
// hidden after that; the logo runs while the dialog is shown and waits,
// paused on its frame, while it is hidden.
class AboutDialog : public QDialog
{
    Q_OBJECT

public:
    AboutDialog(QWidget *parent, QString version);
    ~AboutDialog() override;

protected:
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    Ui::AboutDialog *ui;
    QMovie *logo = nullptr;
};
