// Temporary stand-ins for the works and recharge pages until their own files land; removed then.
#include "ui/PortalWindow.hpp"

namespace ovra {

void PortalWindow::historyView() {
    clear(QStringLiteral("生图记录"), QString());
}

void PortalWindow::loadHistory(bool) {}

void PortalWindow::recordClicked(int) {}

void PortalWindow::showRecord(const Json&) {}

void PortalWindow::walletView() {
    clear(QStringLiteral("积分充值"), QString());
}

}  // namespace ovra
