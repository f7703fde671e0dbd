// Writes the two import templates that ship in RsFile beside the program: the
// heading row of each import's sheet, so an administrator fills in rows below.
//   make_xls_templates <RsFile folder>
#include "platform/Exception.h"
#include "platform/spreadsheet/XlsWriter.h"

#include <QDir>
#include <QStringList>

#include <cstdio>

namespace {

void writeHeadings(const QString &path, const QStringList &headings) {
    spreadsheet::XlsSheet sheet;
    for (int c = 0; c < headings.size(); ++c) sheet.setText(0, c, headings[c]);
    spreadsheet::writeXlsFile(path, sheet);
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_xls_templates <folder>\n");
        return 2;
    }
    const QString dir = QString::fromLocal8Bit(argv[1]);
    try {
        QDir().mkpath(dir);
        // The call-task sheet: the same captions as the task grid's export, so
        // an exported list can be read in again.
        writeHeadings(dir + QStringLiteral("/导入任务外呼模板文件.xls"),
                      {QStringLiteral("姓名"), QStringLiteral("号码"), QStringLiteral("数据1"), QStringLiteral("数据2"),
                       QStringLiteral("数据3")});
        writeHeadings(dir + QStringLiteral("/导入联系人模板文件.xls"),
                      {QStringLiteral("姓名"), QStringLiteral("分组"), QStringLiteral("公司"), QStringLiteral("部门"),
                       QStringLiteral("职务"), QStringLiteral("主营"), QStringLiteral("身份证"), QStringLiteral("地址"),
                       QStringLiteral("电话"), QStringLiteral("手机"), QStringLiteral("传真"),
                       QStringLiteral("其他电话"), QStringLiteral("其他电话2"), QStringLiteral("QQ"),
                       QStringLiteral("电子邮件"), QStringLiteral("网址"), QStringLiteral("备注")});
    } catch (const kesta::Exception &e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
