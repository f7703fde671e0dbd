-- Schema of the SQL Server database: the tables and the paging procedure
-- PageShowOne. Run it in the database that DBNAME names, for example
--   sqlcmd -S host,1433 -U user -d phonecall -i schema-sqlserver.sql
-- It can be run again: existing tables and rows are kept, the procedure is
-- replaced. Needs SQL Server 2012 or later (OFFSET ... FETCH).
SET NOCOUNT ON;
GO

IF OBJECT_ID(N'dbo.tuser', N'U') IS NULL
CREATE TABLE dbo.tuser (
    id          int IDENTITY(1,1) NOT NULL PRIMARY KEY,
    aname       varchar(50)  NOT NULL DEFAULT '',
    apassword   varchar(50)  NULL DEFAULT '',
    lineid      varchar(20)  NULL DEFAULT '',
    outadd      varchar(100) NULL DEFAULT '',
    inadd       varchar(100) NULL DEFAULT '',
    callip      varchar(100) NULL DEFAULT '',
    mobileadd   bit          NULL DEFAULT 0,
    usertype    varchar(20)  NULL DEFAULT ''
);
GO
IF NOT EXISTS (SELECT 1 FROM sys.indexes WHERE name = N'ix_tuser_aname')
    CREATE INDEX ix_tuser_aname ON dbo.tuser (aname);
IF NOT EXISTS (SELECT 1 FROM sys.indexes WHERE name = N'ix_tuser_lineid')
    CREATE INDEX ix_tuser_lineid ON dbo.tuser (lineid);
GO

-- calljg 8: not dialled yet; every new task starts so.
IF OBJECT_ID(N'dbo.calltask', N'U') IS NULL
CREATE TABLE dbo.calltask (
    id          int IDENTITY(1,1) NOT NULL PRIMARY KEY,
    callname    varchar(255)  NULL,
    callnumber  varchar(50)   NULL,
    address     varchar(255)  NULL,
    ots         varchar(1000) NULL,
    ots2        varchar(1000) NULL,
    lineid      varchar(20)   NULL,
    creuser     varchar(50)   NULL,
    credate     datetime      NULL DEFAULT GETDATE(),
    calljg      int           NOT NULL DEFAULT 8
);
GO
IF NOT EXISTS (SELECT 1 FROM sys.indexes WHERE name = N'ix_calltask_line')
    CREATE INDEX ix_calltask_line ON dbo.calltask (lineid, calljg);
GO

IF OBJECT_ID(N'dbo.coustgroup', N'U') IS NULL
CREATE TABLE dbo.coustgroup (
    id          int IDENTITY(1,1) NOT NULL PRIMARY KEY,
    pid         int          NOT NULL DEFAULT 0,
    groupname   varchar(100) NOT NULL DEFAULT ''
);
GO
IF NOT EXISTS (SELECT 1 FROM sys.indexes WHERE name = N'ix_coustgroup_name')
    CREATE INDEX ix_coustgroup_name ON dbo.coustgroup (groupname);
GO
-- The default group every contact without a known group falls into.
IF NOT EXISTS (SELECT 1 FROM dbo.coustgroup WHERE id = 6)
BEGIN
    SET IDENTITY_INSERT dbo.coustgroup ON;
    INSERT INTO dbo.coustgroup (id, pid, groupname) VALUES (6, 0, N'默认分组');
    SET IDENTITY_INSERT dbo.coustgroup OFF;
END
GO

IF OBJECT_ID(N'dbo.coustinfo', N'U') IS NULL
CREATE TABLE dbo.coustinfo (
    id          int IDENTITY(1,1) NOT NULL PRIMARY KEY,
    SGroup      int           NULL DEFAULT 6,
    pid         int           NULL DEFAULT 0,
    sName       varchar(255)  NULL,
    Company     varchar(255)  NULL,
    Dept        varchar(255)  NULL,
    Zhiwu       varchar(255)  NULL,
    Zhuyin      varchar(255)  NULL,
    sfz         varchar(50)   NULL,
    sAddress    varchar(255)  NULL,
    Phone       varchar(50)   NULL,
    Shouji      varchar(50)   NULL,
    Fax         varchar(50)   NULL,
    Otherphone  varchar(50)   NULL,
    Otherphone2 varchar(50)   NULL,
    QQ          varchar(50)   NULL,
    Email       varchar(255)  NULL,
    Web         varchar(255)  NULL,
    memo        varchar(2000) NULL,
    pinyin      varchar(255)  NULL,
    credate     datetime      NULL DEFAULT GETDATE(),
    creuser     varchar(50)   NULL
);
GO
IF NOT EXISTS (SELECT 1 FROM sys.indexes WHERE name = N'ix_coustinfo_creuser')
    CREATE INDEX ix_coustinfo_creuser ON dbo.coustinfo (creuser);
IF NOT EXISTS (SELECT 1 FROM sys.indexes WHERE name = N'ix_coustinfo_sname')
    CREATE INDEX ix_coustinfo_sname ON dbo.coustinfo (sName);
IF NOT EXISTS (SELECT 1 FROM sys.indexes WHERE name = N'ix_coustinfo_phone')
    CREATE INDEX ix_coustinfo_phone ON dbo.coustinfo (Phone);
IF NOT EXISTS (SELECT 1 FROM sys.indexes WHERE name = N'ix_coustinfo_shouji')
    CREATE INDEX ix_coustinfo_shouji ON dbo.coustinfo (Shouji);
IF NOT EXISTS (SELECT 1 FROM sys.indexes WHERE name = N'ix_coustinfo_fax')
    CREATE INDEX ix_coustinfo_fax ON dbo.coustinfo (Fax);
IF NOT EXISTS (SELECT 1 FROM sys.indexes WHERE name = N'ix_coustinfo_otherphone')
    CREATE INDEX ix_coustinfo_otherphone ON dbo.coustinfo (Otherphone);
IF NOT EXISTS (SELECT 1 FROM sys.indexes WHERE name = N'ix_coustinfo_otherphone2')
    CREATE INDEX ix_coustinfo_otherphone2 ON dbo.coustinfo (Otherphone2);
GO

IF OBJECT_ID(N'dbo.tbmobilelist', N'U') IS NULL
CREATE TABLE dbo.tbmobilelist (
    id          int IDENTITY(1,1) NOT NULL PRIMARY KEY,
    num         varchar(20)  NULL,
    city        varchar(100) NULL,
    code        varchar(20)  NULL
);
GO
IF NOT EXISTS (SELECT 1 FROM sys.indexes WHERE name = N'ix_tbmobilelist_num')
    CREATE INDEX ix_tbmobilelist_num ON dbo.tbmobilelist (num);
GO

-- One row: the switch settings are saved by an update of every row.
IF OBJECT_ID(N'dbo.tpbxset', N'U') IS NULL
CREATE TABLE dbo.tpbxset (
    pbxip       varchar(100) NULL DEFAULT '',
    name        varchar(100) NULL DEFAULT '',
    pass        varchar(100) NULL DEFAULT ''
);
GO
IF NOT EXISTS (SELECT 1 FROM dbo.tpbxset)
    INSERT INTO dbo.tpbxset (pbxip, name, pass) VALUES ('', '', '');
GO

-- One page of a query composed by the clients.
--   @selectstr   column list              @fromstr    table or join
--   @wherestr    condition without WHERE; empty: every row
--   @orderbystr  order without ORDER BY;  empty: ordered by @FdName
--   @FdName      key column;              @PageCurrent counts from 1
-- Result set: the page. @CountRows: rows the condition selects;
-- @CountPage: CountRows / PageSize rounded up.
-- The fragments are joined into the statements as sent: the clients compose
-- them, that is what the procedure is for.
IF OBJECT_ID(N'dbo.PageShowOne', N'P') IS NOT NULL
    DROP PROCEDURE dbo.PageShowOne;
GO
CREATE PROCEDURE dbo.PageShowOne
    @PageSize    int,
    @PageCurrent int,
    @FdName      nvarchar(1000),
    @fromstr     nvarchar(max),
    @selectstr   nvarchar(max),
    @orderbystr  nvarchar(max),
    @wherestr    nvarchar(max),
    @CountRows   int OUTPUT,
    @CountPage   int OUTPUT
AS
BEGIN
    SET NOCOUNT ON;

    IF @PageSize IS NULL OR @PageSize < 1
    BEGIN
        RAISERROR(N'PageShowOne: @PageSize must be at least 1', 16, 1);
        RETURN;
    END
    IF @PageCurrent IS NULL OR @PageCurrent < 1
        SET @PageCurrent = 1;

    DECLARE @where nvarchar(max) = N'';
    IF LTRIM(RTRIM(ISNULL(@wherestr, N''))) <> N''
        SET @where = NCHAR(10) + N'WHERE ' + @wherestr;

    DECLARE @order nvarchar(max) = LTRIM(RTRIM(ISNULL(@orderbystr, N'')));
    IF @order = N''
        SET @order = LTRIM(RTRIM(ISNULL(@FdName, N'')));
    IF @order = N''
        SET @order = N'(SELECT NULL)';

    DECLARE @sql nvarchar(max);
    DECLARE @rows int;
    SET @sql = N'SELECT @n = COUNT(*) FROM ' + @fromstr + @where;
    EXEC sp_executesql @sql, N'@n int OUTPUT', @n = @rows OUTPUT;

    SET @CountRows = @rows;
    SET @CountPage = CAST((CAST(@rows AS bigint) + @PageSize - 1) / @PageSize AS int);

    SET @sql = N'SELECT ' + @selectstr + NCHAR(10) + N'FROM ' + @fromstr + @where
             + NCHAR(10) + N'ORDER BY ' + @order
             + NCHAR(10) + N'OFFSET @skip ROWS FETCH NEXT @take ROWS ONLY';
    DECLARE @skip bigint = CAST(@PageCurrent - 1 AS bigint) * @PageSize;
    EXEC sp_executesql @sql, N'@skip bigint, @take int', @skip = @skip, @take = @PageSize;
END
GO
