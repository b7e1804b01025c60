#pragma once

#include <QTreeWidget>

// A report-style list: one row per item, columns with headers, texts on one line shortened
// with "..." at their end (a shortened text is drawn left-aligned whatever its column's
// alignment), and, with full-row selection on, a highlight and focus frame that cover the
// whole row. User-interface thread.
class CListViewEx : public QTreeWidget {
    Q_OBJECT
  public:
    explicit CListViewEx(QWidget* parent = nullptr);

    void setFullRowSelect(bool on);
    bool fullRowSelect() const { return fullRowSelect_; }

  private:
    bool fullRowSelect_ = false;
};
