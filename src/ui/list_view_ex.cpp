#include "ui/list_view_ex.h"

#include <QHeaderView>
#include <QStyledItemDelegate>

namespace {

// Draws a cell that does not fit left-aligned, so that its "..." sits at the right edge
// instead of a centred fragment.
class ElideDelegate : public QStyledItemDelegate {
  public:
    using QStyledItemDelegate::QStyledItemDelegate;

  protected:
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override {
        QStyledItemDelegate::initStyleOption(option, index);
        const int margin = 12;  // both sides of the text
        if (option->fontMetrics.horizontalAdvance(option->text) > option->rect.width() - margin) {
            option->displayAlignment =
                (option->displayAlignment & ~Qt::AlignHorizontal_Mask) | Qt::AlignLeft;
        }
    }
};

}  // namespace

CListViewEx::CListViewEx(QWidget* parent) : QTreeWidget(parent) {
    setRootIsDecorated(false);
    setItemsExpandable(false);
    setUniformRowHeights(true);
    setWordWrap(false);
    setTextElideMode(Qt::ElideRight);
    setItemDelegate(new ElideDelegate(this));
    header()->setStretchLastSection(false);
    header()->setSectionsMovable(false);
    setFullRowSelect(false);
}

void CListViewEx::setFullRowSelect(bool on) {
    fullRowSelect_ = on;
    setSelectionBehavior(on ? QAbstractItemView::SelectRows : QAbstractItemView::SelectItems);
    setAllColumnsShowFocus(on);
}
