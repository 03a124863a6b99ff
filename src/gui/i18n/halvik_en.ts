<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en" sourcelanguage="en">
<context>
    <name>FRW::EditLocallyJob</name>
    <message numerus="yes">
        <source>Timed out after %1 minutes waiting for the file to be synced or locked.</source>
        <translation>
            <numerusform>Timed out after %1 minute waiting for the file to be synced or locked.</numerusform>
            <numerusform>Timed out after %1 minutes waiting for the file to be synced or locked.</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>Lock will last for %1 minutes. You can also unlock this file manually once you are finished editing.</source>
        <translation>
            <numerusform>Lock will last for %1 minute. You can also unlock this file manually once you are finished editing.</numerusform>
            <numerusform>Lock will last for %1 minutes. You can also unlock this file manually once you are finished editing.</numerusform>
        </translation>
    </message>
</context>
<context>
    <name>FRW::FileDetails</name>
    <message numerus="yes">
        <source>%1 second(s) ago</source>
        <comment>seconds elapsed since file last modified</comment>
        <translation>
            <numerusform>%1 second ago</numerusform>
            <numerusform>%1 seconds ago</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>%1 minute(s) ago</source>
        <comment>minutes elapsed since file last modified</comment>
        <translation>
            <numerusform>%1 minute ago</numerusform>
            <numerusform>%1 minutes ago</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>%1 hour(s) ago</source>
        <comment>hours elapsed since file last modified</comment>
        <translation>
            <numerusform>%1 hour ago</numerusform>
            <numerusform>%1 hours ago</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>%1 day(s) ago</source>
        <comment>days elapsed since file last modified</comment>
        <translation>
            <numerusform>%1 day ago</numerusform>
            <numerusform>%1 days ago</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>%1 month(s) ago</source>
        <comment>months elapsed since file last modified</comment>
        <translation>
            <numerusform>%1 month ago</numerusform>
            <numerusform>%1 months ago</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>%1 year(s) ago</source>
        <comment>years elapsed since file last modified</comment>
        <translation>
            <numerusform>%1 year ago</numerusform>
            <numerusform>%1 years ago</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>Locked by %1 - Expires in %2 minute(s)</source>
        <translation>
            <numerusform>Locked by %1 - Expires in %2 minute</numerusform>
            <numerusform>Locked by %1 - Expires in %2 minutes</numerusform>
        </translation>
    </message>
</context>
<context>
    <name>FRW::Folder</name>
    <message numerus="yes">
        <source>%1 has and %n other file(s) have sync conflicts.</source>
        <translation>
            <numerusform>%1 and %n other file have sync conflicts.</numerusform>
            <numerusform>%1 and %n other files have sync conflicts.</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>%1 and %n other file(s) could not be synced due to errors. See the log for details.</source>
        <translation>
            <numerusform>%1 and %n other file could not be synced due to errors. See the log for details.</numerusform>
            <numerusform>%1 and %n other files could not be synced due to errors. See the log for details.</numerusform>
        </translation>
    </message>
</context>
<context>
    <name>FRW::HalvikVudavSettings</name>
    <message numerus="yes">
        <source>%n uploads</source>
        <comment>transfers in the summary</comment>
        <translation>
            <numerusform>%n upload</numerusform>
            <numerusform>%n uploads</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>%n downloads</source>
        <comment>transfers in the summary</comment>
        <translation>
            <numerusform>%n download</numerusform>
            <numerusform>%n downloads</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>%n errors</source>
        <comment>transfers in the summary</comment>
        <translation>
            <numerusform>%n error</numerusform>
            <numerusform>%n errors</numerusform>
        </translation>
    </message>
</context>
<context>
    <name>FRW::PropagateLocalRemove</name>
    <message numerus="yes">
        <source>The conflict copy %1 and %n more were in a folder deleted on the server; they are in the trash</source>
        <translation>
            <numerusform>The conflict copy %1 and %n more were in a folder deleted on the server; they are in the trash</numerusform>
            <numerusform>The conflict copy %1 and %n more were in a folder deleted on the server; they are in the trash</numerusform>
        </translation>
    </message>
</context>
<context>
    <name>FRW::SocketApi</name>
    <message numerus="yes">
        <source>Expires in %1 minutes</source>
        <comment>remaining time before lock expires</comment>
        <translation>
            <numerusform>Expires in %1 minute</numerusform>
            <numerusform>Expires in %1 minutes</numerusform>
        </translation>
    </message>
</context>
<context>
    <name>FRW::User</name>
    <message numerus="yes">
        <source>%n notification(s)</source>
        <translation>
            <numerusform>%n notification</numerusform>
            <numerusform>%n notifications</numerusform>
        </translation>
    </message>
</context>
<context>
    <name>FRW::UserStatusSelectorModel</name>
    <message numerus="yes">
        <source>%n minute(s)</source>
        <translation>
            <numerusform>%n minute</numerusform>
            <numerusform>%n minutes</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>%n hour(s)</source>
        <translation>
            <numerusform>%n hour</numerusform>
            <numerusform>%n hours</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>%n day(s)</source>
        <translation>
            <numerusform>%n day</numerusform>
            <numerusform>%n days</numerusform>
        </translation>
    </message>
</context>
<context>
    <name>FolderStatusModel</name>
    <message numerus="yes">
        <source>Waiting for %n other folder(s) …</source>
        <translation>
            <numerusform>Waiting for %n other folder …</numerusform>
            <numerusform>Waiting for %n other folders …</numerusform>
        </translation>
    </message>
</context>
<context>
    <name>QObject</name>
    <message numerus="yes">
        <source>%nd</source>
        <comment>delay in days after an activity</comment>
        <translation>
            <numerusform>%nd</numerusform>
            <numerusform>%nd</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>%nh</source>
        <comment>delay in hours after an activity</comment>
        <translation>
            <numerusform>%nh</numerusform>
            <numerusform>%nh</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>%nmin</source>
        <comment>delay in minutes after an activity</comment>
        <translation>
            <numerusform>%nmin</numerusform>
            <numerusform>%nmin</numerusform>
        </translation>
    </message>
</context>
<context>
    <name>ResolveConflictsDialog</name>
    <message numerus="yes">
        <source>%1 files in conflict</source>
        <comment>indicate the number of conflicts to resolve</comment>
        <translation>
            <numerusform>%1 file in conflict</numerusform>
            <numerusform>%1 files in conflict</numerusform>
        </translation>
    </message>
</context>
<context>
    <name>Utility</name>
    <message numerus="yes">
        <source>%n year(s)</source>
        <translation>
            <numerusform>%n year</numerusform>
            <numerusform>%n years</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>%n month(s)</source>
        <translation>
            <numerusform>%n month</numerusform>
            <numerusform>%n months</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>%n day(s)</source>
        <translation>
            <numerusform>%n day</numerusform>
            <numerusform>%n days</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>%n hour(s)</source>
        <translation>
            <numerusform>%n hour</numerusform>
            <numerusform>%n hours</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>%n minute(s)</source>
        <translation>
            <numerusform>%n minute</numerusform>
            <numerusform>%n minutes</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>%n second(s)</source>
        <translation>
            <numerusform>%n second</numerusform>
            <numerusform>%n seconds</numerusform>
        </translation>
    </message>
</context>
</TS>
