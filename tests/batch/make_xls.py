#!/usr/bin/python3
# Writes the .xls fixtures of the batch tests with xlwt (Debian's python3-xlwt),
# an independent writer of the format. Usage: make_xls.py OUTDIR [ROWS]
#
# xlwt stores no result for a formula, so the formula fixture gets the result a
# spreadsheet program would have saved patched into the record afterwards.
import datetime
import struct
import sys

import xlwt

out = sys.argv[1]
big_rows = int(sys.argv[2]) if len(sys.argv) > 2 else 60000


def save(book, name):
    book.save(out + "/" + name)


# Numbers, long numbers, text, dates, a formula and empty cells.
book = xlwt.Workbook(encoding="utf-8")
sheet = book.add_sheet("号码")
for c, h in enumerate(["姓名", "号码", "数据1", "数据2", "数据3"]):
    sheet.write(0, c, h)
sheet.write(1, 0, "张三")
sheet.write(1, 1, 13800138000)          # a long phone number stored as a number
sheet.write(1, 2, 42.0)                 # a whole number stored as a double
sheet.write(1, 3, 3.5)
sheet.write(1, 4, -7)
sheet.write(2, 0, "李四")
sheet.write(2, 1, "010-1234 5678")
sheet.write(2, 2, datetime.date(2024, 5, 6), xlwt.easyxf(num_format_str="yyyy-mm-dd"))
sheet.write(2, 3, xlwt.Formula("B2*2"))  # result patched below: 27600276000
sheet.write(2, 4, "O'Brien")
sheet.write(3, 0, "")                   # an empty text and nothing else in this row
sheet.write(4, 1, 0.1)
sheet.write(4, 2, 123456789012345.0)
# Number formats that change what the cell reads.
sheet.write(5, 0, 0.5, xlwt.easyxf(num_format_str="0%"))
sheet.write(5, 1, 1234.5, xlwt.easyxf(num_format_str="#,##0.00"))
sheet.write(5, 2, 2, xlwt.easyxf(num_format_str="0.00"))
sheet.write(5, 3, 13800138000, xlwt.easyxf(num_format_str="@"))
sheet.write(5, 4, -0.001, xlwt.easyxf(num_format_str='0.0" kg"'))
save(book, "cells.xls")
data = open(out + "/cells.xls", "rb").read()
empty_result = b"\x03\x00\x00\x00\x00\x00\xff\xff"
assert data.count(empty_result) == 1
data = data.replace(empty_result, struct.pack("<d", 27600276000.0))
open(out + "/cells.xls", "wb").write(data)

# Two sheets, the second one active.
book = xlwt.Workbook(encoding="utf-8")
first = book.add_sheet("第一页")
second = book.add_sheet("第二页")
first.write(0, 0, "first sheet")
second.write(0, 0, "second sheet")
second.write(1, 1, 5)
book.active_sheet = 1
save(book, "second-active.xls")

# An encrypted workbook: xlwt cannot encrypt, so a FILEPASS record (RC4) follows
# the workbook's BOF, as in a workbook saved with a password.
book = xlwt.Workbook(encoding="utf-8")
book.add_sheet("Sheet1").write(0, 0, "secret")
bof = book._Workbook__bof_rec
filepass_body = struct.pack("<HHH", 1, 1, 1) + bytes(48)
book._Workbook__bof_rec = lambda: bof() + struct.pack("<HH", 0x002F, len(filepass_body)) + filepass_body
save(book, "encrypted.xls")

# Call tasks for the import window: 10 rows, the second without a number.
book = xlwt.Workbook(encoding="utf-8")
sheet = book.add_sheet("Sheet1")
for c, h in enumerate(["姓名", "号码", "数据1", "数据2", "数据3"]):
    sheet.write(0, c, h)
for r in range(1, 11):
    sheet.write(r, 0, " 客户%d " % r)
    if r != 2:
        sheet.write(r, 1, 13800000000 + r)
    sheet.write(r, 2, "地址%d" % r)
    sheet.write(r, 3, "O'Neil %d" % r)
    sheet.write(r, 4, r)
save(book, "tasks10.xls")

# Many distinct texts: the shared string table outgrows one record, so texts are
# split across its CONTINUE records, one text runs over several of them, and
# formatting runs cross record ends too. Excel writes the rest of a 16-bit text
# after a break as 8-bit when it fits; xlwt keeps 16 bits, so that is done here.
# The expected cells go beside it, one a line (row, column, text; tab separated).
from xlwt import BIFFRecords


def split_as_excel_does(self, s, is_unicode_str):
    wide = is_unicode_str
    while s:
        free = 0x2020 - len(self._current_piece)
        if free >= len(s):
            self._current_piece += s
            return
        n = free & 0xFFFE if wide else free
        self._current_piece += s[:n]
        s = s[n:]
        self._new_piece()
        if wide and all(s[k + 1] == 0 for k in range(0, len(s), 2)):
            s = bytes(s[0::2])
            wide = False
        self._current_piece += b"\x01" if wide else b"\x00"


xlwt_split = BIFFRecords.SharedStringTable._save_splitted
BIFFRecords.SharedStringTable._save_splitted = split_as_excel_does
book = xlwt.Workbook(encoding="utf-8")
sheet = book.add_sheet("Sheet1")
red = xlwt.easyfont("color_index red")
expected = []
for r in range(3000):
    if r == 1500:
        text = "很长的备注" * 2400 + " 完"                # longer than a whole CONTINUE record
    elif r % 97 == 0:
        text = ("长文本%d " % r) * 40 + "end%d" % r      # several hundred characters
    elif r % 89 == 0:
        text = "long ascii %d " % r * 60
    elif r % 7 == 0:
        text = "张%d " % r + "x" * (r % 300)             # 16-bit, then 8-bit after a break
    elif r % 3 == 0:
        text = "客户%d号 张" % r
    elif r % 3 == 1:
        text = "Customer %d O'Neil" % r
    else:
        text = "地址 Road %d 号" % r
    if r % 11 == 0:                                       # rich text: formatting runs follow the text
        parts = [(text[k:k + 5], red if k % 2 else xlwt.Font()) for k in range(0, len(text), 5)]
        sheet.write_rich_text(r, 0, parts)
    else:
        sheet.write(r, 0, text)
    sheet.write(r, 1, "%d" % (13800000000 + r))
    expected.append("%d\t0\t%s" % (r, text))
    expected.append("%d\t1\t%d" % (r, 13800000000 + r))
save(book, "many-texts.xls")
BIFFRecords.SharedStringTable._save_splitted = xlwt_split
open(out + "/many-texts.txt", "w", encoding="utf-8").write("\n".join(expected) + "\n")

# Damaged shared string tables: more texts counted than stored, a text running
# past the table's end, a cell naming a text the table does not hold.
book = xlwt.Workbook(encoding="utf-8")
sheet = book.add_sheet("Sheet1")
sheet.write(0, 0, "alpha")
sheet.write(1, 0, "beta")
sheet.write(2, 0, "gamma")
book.save(out + "/sst-ok.xls")
good = open(out + "/sst-ok.xls", "rb").read()
sst = good.index(struct.pack("<HHII", 0x00FC, 8 + 3 * 8 - 1, 3, 3))
label = good.index(struct.pack("<HHHHHI", 0x00FD, 10, 2, 0, 0x11, 2)[:8])


def patched(at, value):
    return good[:at] + value + good[at + len(value):]


open(out + "/sst-count.xls", "wb").write(patched(sst + 8, struct.pack("<I", 1000)))
gamma = good.index(b"\x05\x00\x00gamma")
open(out + "/sst-long.xls", "wb").write(patched(gamma, struct.pack("<H", 0x7FFF)))
open(out + "/sst-index.xls", "wb").write(patched(label + 10, struct.pack("<I", 3)))

# The benchmark's sheet: big_rows data rows under one heading row.
book = xlwt.Workbook(encoding="utf-8")
sheet = book.add_sheet("Sheet1")
for c, h in enumerate(["姓名", "号码", "数据1", "数据2", "数据3"]):
    sheet.write(0, c, h)
for r in range(1, big_rows + 1):
    sheet.write(r, 0, "客户%d" % r)
    sheet.write(r, 1, 13800000000 + r)
    sheet.write(r, 2, "地址%d" % r)
    sheet.write(r, 3, "备注")
    sheet.write(r, 4, r)
save(book, "big.xls")
