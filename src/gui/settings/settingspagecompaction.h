#pragma once
// Gives the group boxes of a settings page one dense look: fixed row margins
// and spacing, 1-pixel separator rules, fixed spin-box heights and switch sizes.
// Applying it again changes nothing further.

class QLayout;
class QObject;
class QWidget;

namespace FRW {

void compactSettingsPage(QWidget *page);
// Rows (exactly QHBoxLayout) get margins 12 and spacing 8, columns (exactly
// QVBoxLayout) 0 and 0; other layouts are left alone.
void compactBoxLayout(QLayout *layout);
// A line that the page's style sheet draws as a rule: its name ends with "Separator".
bool isSeparatorFrame(const QObject *object);

}
