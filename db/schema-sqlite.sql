-- Schema of a new SQLite database. It is compiled into the program and run once,
-- when the database file is created; an existing file is never touched.
--
-- Text columns compare without case (NOCASE), as the SQL Server database's
-- default collation does. Column types follow schema-sqlserver.sql so both
-- providers report the same field kinds.

CREATE TABLE IF NOT EXISTS tuser (
    id          INTEGER PRIMARY KEY AUTOINCREMENT,
    aname       VARCHAR(50)  COLLATE NOCASE NOT NULL DEFAULT '',
    apassword   VARCHAR(50)  COLLATE NOCASE DEFAULT '',
    lineid      VARCHAR(20)  COLLATE NOCASE DEFAULT '',
    outadd      VARCHAR(100) COLLATE NOCASE DEFAULT '',
    inadd       VARCHAR(100) COLLATE NOCASE DEFAULT '',
    callip      VARCHAR(100) COLLATE NOCASE DEFAULT '',
    mobileadd   BOOLEAN DEFAULT 0,
    usertype    VARCHAR(20)  COLLATE NOCASE DEFAULT ''
);
CREATE INDEX IF NOT EXISTS ix_tuser_aname ON tuser (aname);
CREATE INDEX IF NOT EXISTS ix_tuser_lineid ON tuser (lineid);

-- calljg 8: not dialled yet; every new task starts so.
CREATE TABLE IF NOT EXISTS calltask (
    id          INTEGER PRIMARY KEY AUTOINCREMENT,
    callname    VARCHAR(255)  COLLATE NOCASE,
    callnumber  VARCHAR(50)   COLLATE NOCASE,
    address     VARCHAR(255)  COLLATE NOCASE,
    ots         VARCHAR(1000) COLLATE NOCASE,
    ots2        VARCHAR(1000) COLLATE NOCASE,
    lineid      VARCHAR(20)   COLLATE NOCASE,
    creuser     VARCHAR(50)   COLLATE NOCASE,
    credate     DATETIME DEFAULT (datetime('now', 'localtime')),
    calljg      INTEGER NOT NULL DEFAULT 8
);
CREATE INDEX IF NOT EXISTS ix_calltask_line ON calltask (lineid, calljg);

CREATE TABLE IF NOT EXISTS coustgroup (
    id          INTEGER PRIMARY KEY AUTOINCREMENT,
    pid         INTEGER NOT NULL DEFAULT 0,
    groupname   VARCHAR(100) COLLATE NOCASE NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS ix_coustgroup_name ON coustgroup (groupname);

-- The default group every contact without a known group falls into.
INSERT OR IGNORE INTO coustgroup (id, pid, groupname) VALUES (6, 0, '默认分组');

CREATE TABLE IF NOT EXISTS coustinfo (
    id          INTEGER PRIMARY KEY AUTOINCREMENT,
    SGroup      INTEGER DEFAULT 6,
    pid         INTEGER DEFAULT 0,
    sName       VARCHAR(255)  COLLATE NOCASE,
    Company     VARCHAR(255)  COLLATE NOCASE,
    Dept        VARCHAR(255)  COLLATE NOCASE,
    Zhiwu       VARCHAR(255)  COLLATE NOCASE,
    Zhuyin      VARCHAR(255)  COLLATE NOCASE,
    sfz         VARCHAR(50)   COLLATE NOCASE,
    sAddress    VARCHAR(255)  COLLATE NOCASE,
    Phone       VARCHAR(50)   COLLATE NOCASE,
    Shouji      VARCHAR(50)   COLLATE NOCASE,
    Fax         VARCHAR(50)   COLLATE NOCASE,
    Otherphone  VARCHAR(50)   COLLATE NOCASE,
    Otherphone2 VARCHAR(50)   COLLATE NOCASE,
    QQ          VARCHAR(50)   COLLATE NOCASE,
    Email       VARCHAR(255)  COLLATE NOCASE,
    Web         VARCHAR(255)  COLLATE NOCASE,
    memo        VARCHAR(2000) COLLATE NOCASE,
    pinyin      VARCHAR(255)  COLLATE NOCASE,
    credate     DATETIME DEFAULT (datetime('now', 'localtime')),
    creuser     VARCHAR(50)   COLLATE NOCASE
);
CREATE INDEX IF NOT EXISTS ix_coustinfo_creuser ON coustinfo (creuser);
CREATE INDEX IF NOT EXISTS ix_coustinfo_sname ON coustinfo (sName);
CREATE INDEX IF NOT EXISTS ix_coustinfo_phone ON coustinfo (Phone);
CREATE INDEX IF NOT EXISTS ix_coustinfo_shouji ON coustinfo (Shouji);
-- The contact import's duplicate test looks a number up in all five number columns.
CREATE INDEX IF NOT EXISTS ix_coustinfo_fax ON coustinfo (Fax);
CREATE INDEX IF NOT EXISTS ix_coustinfo_otherphone ON coustinfo (Otherphone);
CREATE INDEX IF NOT EXISTS ix_coustinfo_otherphone2 ON coustinfo (Otherphone2);

CREATE TABLE IF NOT EXISTS tbmobilelist (
    id          INTEGER PRIMARY KEY AUTOINCREMENT,
    num         VARCHAR(20)  COLLATE NOCASE,
    city        VARCHAR(100) COLLATE NOCASE,
    code        VARCHAR(20)  COLLATE NOCASE
);
CREATE INDEX IF NOT EXISTS ix_tbmobilelist_num ON tbmobilelist (num);

-- One row: the switch settings are saved by an update of every row.
CREATE TABLE IF NOT EXISTS tpbxset (
    pbxip       VARCHAR(100) COLLATE NOCASE DEFAULT '',
    name        VARCHAR(100) COLLATE NOCASE DEFAULT '',
    pass        VARCHAR(100) COLLATE NOCASE DEFAULT ''
);
INSERT INTO tpbxset (pbxip, name, pass)
    SELECT '', '', '' WHERE NOT EXISTS (SELECT 1 FROM tpbxset);
