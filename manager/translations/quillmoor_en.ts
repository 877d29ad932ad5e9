<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en" sourcelanguage="ru">
<context>
    <name>CopyCommand</name>
    <message>
        <source>Копировать…</source>
        <translation>Copy…</translation>
    </message>
    <message>
        <source>Копировать «%1» в папку</source>
        <translation>Copy “%1” to folder</translation>
    </message>
    <message>
        <source>Копировать</source>
        <translation>Copy</translation>
    </message>
    <message>
        <source>Отмена</source>
        <translation>Cancel</translation>
    </message>
    <message>
        <source>Папка:</source>
        <translation>Folder:</translation>
    </message>
    <message>
        <source>Имя:</source>
        <translation>Name:</translation>
    </message>
</context>
<context>
    <name>CopyProgressDialog</name>
    <message>
        <source>Копирование</source>
        <translation>Copying</translation>
    </message>
    <message>
        <source>Копирование «%1» в %2</source>
        <translation>Copying “%1” to %2</translation>
    </message>
    <message>
        <source>Отмена</source>
        <translation>Cancel</translation>
    </message>
    <message>
        <source>%1 из %2 МБ, файлов %3 из %4</source>
        <translation>%1 of %2 MB, files %3 of %4</translation>
    </message>
    <message>
        <source>Закрыть</source>
        <translation>Close</translation>
    </message>
    <message>
        <source>Заменить</source>
        <translation>Replace</translation>
    </message>
    <message>
        <source>Пропустить</source>
        <translation>Skip</translation>
    </message>
    <message>
        <source>Файл существует</source>
        <translation>File exists</translation>
    </message>
    <message>
        <source>Файл «%1» уже существует. Заменить его?</source>
        <translation>The file “%1” already exists. Replace it?</translation>
    </message>
    <message>
        <source>Ждут своей очереди: %1</source>
        <translation>Waiting their turn: %1</translation>
    </message>
</context>
<context>
    <name>PanelCommands</name>
    <message>
        <source>Открыть</source>
        <translation>Open</translation>
    </message>
    <message>
        <source>Просмотр</source>
        <translation>View</translation>
    </message>
</context>
<context>
    <name>TForm1</name>
    <message>
        <source>Свободно</source>
        <translation>Free</translation>
    </message>
    <message>
        <source>Занято</source>
        <translation>Used</translation>
    </message>
    <message>
        <source>Имя</source>
        <translation>Name</translation>
    </message>
    <message>
        <source>Размер</source>
        <translation>Size</translation>
    </message>
    <message>
        <source>Атрибуты</source>
        <translation>Attributes</translation>
    </message>
    <message>
        <source>Характеристики</source>
        <translation>Characteristics</translation>
    </message>
    <message>
        <source>Файловая система:</source>
        <translation>File system:</translation>
    </message>
    <message>
        <source>Обьем (Мб):</source>
        <translation>Size (MB):</translation>
    </message>
    <message>
        <source>Начало:</source>
        <translation>Start:</translation>
    </message>
    <message>
        <source>Свободно (Мб):</source>
        <translation>Free (MB):</translation>
    </message>
    <message>
        <source>Данные о диске</source>
        <translation>Disk data</translation>
    </message>
    <message>
        <source>Сравнение</source>
        <translation>Comparison</translation>
    </message>
    <message>
        <source>Папка 1:</source>
        <translation>Folder 1:</translation>
    </message>
    <message>
        <source>Папка 2:</source>
        <translation>Folder 2:</translation>
    </message>
    <message>
        <source>Папок:</source>
        <translation>Folders:</translation>
    </message>
    <message>
        <source>Файлов:</source>
        <translation>Files:</translation>
    </message>
    <message>
        <source>Сравнение папок</source>
        <translation>Compare folders</translation>
    </message>
    <message>
        <source>Диск %1 (%2) не читается</source>
        <translation>Disk %1 (%2) cannot be read</translation>
    </message>
    <message>
        <source>Раздел %1 (%2) не читается</source>
        <translation>Partition %1 (%2) cannot be read</translation>
    </message>
    <message>
        <source>у пользователя нет права открыть устройство</source>
        <translation>the user has no right to open the device</translation>
    </message>
    <message>
        <source>у пользователя нет права открыть устройство, а udisks2 здесь недоступен (%1)</source>
        <translation>the user has no right to open the device, and udisks2 is not available here (%1)</translation>
    </message>
    <message>
        <source>у пользователя нет права открыть устройство, а udisks2 не разрешил доступ (%1)</source>
        <translation>the user has no right to open the device, and udisks2 did not grant access (%1)</translation>
    </message>
    <message>
        <source>у пользователя нет права открыть устройство, а окно пароля было закрыто</source>
        <translation>the user has no right to open the device, and the password window was closed</translation>
    </message>
    <message>
        <source>у пользователя нет права открыть устройство, а udisks2 уже отказал в этом сеансе</source>
        <translation>the user has no right to open the device, and udisks2 has already refused in this session</translation>
    </message>
    <message>
        <source>у пользователя нет права открыть устройство, а udisks2 не смог его открыть (%1)</source>
        <translation>the user has no right to open the device, and udisks2 could not open it (%1)</translation>
    </message>
    <message>
        <source>у пользователя нет права открыть устройство, а udisks2 не ответил (%1)</source>
        <translation>the user has no right to open the device, and udisks2 did not answer (%1)</translation>
    </message>
    <message>
        <source>Запустите quillmoor от имени члена группы disk (sudo adduser $USER disk, затем войдите снова) или разрешите quillmoor чтение дисков через udisks2: введите пароль, когда рабочий стол его спросит.</source>
        <translation>Run quillmoor as a member of the group disk (sudo adduser $USER disk, then log in again) or let quillmoor read disks through udisks2: give your password when the desktop asks for it.</translation>
    </message>
    <message>
        <source>Ни один диск не удалось прочитать.</source>
        <translation>No disk could be read.</translation>
    </message>
    <message>
        <source>На этой машине не найдено ни одного диска.</source>
        <translation>No disk was found on this machine.</translation>
    </message>
    <message>
        <source>Диск 0 не читается: %1.</source>
        <translation>Disk 0 cannot be read: %1.</translation>
    </message>
    <message>
        <source>Копирование ещё идёт. Прервать его и закрыть окно?</source>
        <translation>A copy is still running. Stop it and close the window?</translation>
    </message>
    <message>
        <source>Прервать и закрыть</source>
        <translation>Stop and close</translation>
    </message>
    <message>
        <source>Продолжить копирование</source>
        <translation>Go on copying</translation>
    </message>
    <message>
        <source>Путь «%1» не понят: введите его как X:\ПАПКА\ или \ПАПКА\.</source>
        <translation>The path “%1” is not understood: type it as X:\FOLDER\ or \FOLDER\.</translation>
    </message>
    <message>
        <source>Диска %1: нет.</source>
        <translation>There is no drive %1:.</translation>
    </message>
    <message>
        <source>Папку %1 не удалось открыть.</source>
        <translation>The folder %1 could not be listed.</translation>
    </message>
    <message>
        <source>%1 ГБ</source>
        <translation>%1 GB</translation>
    </message>
    <message>
        <source>%1 МБ</source>
        <translation>%1 MB</translation>
    </message>
    <message>
        <source>считается…</source>
        <translation>counting…</translation>
    </message>
</context>
<context>
    <name>ViewerWindow</name>
    <message>
        <source>Байт %1 из %2</source>
        <translation>Byte %1 of %2</translation>
    </message>
    <message>
        <source>; файл читается только до байта %1 (ошибка чтения)</source>
        <translation>; the file can be read up to byte %1 only (read error)</translation>
    </message>
    <message>
        <source>; файл читается только до байта %1 (цепочка кластеров короче размера)</source>
        <translation>; the file can be read up to byte %1 only (its cluster chain is shorter than its size)</translation>
    </message>
    <message>
        <source>Текст (F4)</source>
        <translation>Text (F4)</translation>
    </message>
    <message>
        <source>Шестнадцатеричный (F4)</source>
        <translation>Hex (F4)</translation>
    </message>
    <message>
        <source>%1 (F8)</source>
        <translation>%1 (F8)</translation>
    </message>
</context>
</TS>
