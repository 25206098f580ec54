#pragma once
// Resource ids shared by the dialogs, the resource script and the embedded resources.

#define IDR_MAINFRAME 128
#define IDD_UPDATEVIACUSTOMHID_DIALOG 102
#define IDD_ABOUT 129
#define IDB_LOGO 134
#define IDB_LENS 135
#define IDC_LINK_CURSOR 136

// Main window controls.
#define IDC_BROWSE 1001
#define IDC_START 1002
#define IDC_DEVICE_INFO 1003
#define IDC_PROGRESS 1007
#define IDC_STATUS 1008
#define IDC_FIRMWARE_PATH 1014
#define IDC_ABOUT 1015
#define IDC_DEVICE_LABEL 1016
#define IDC_FIRMWARE_LABEL 1017
#define IDC_FIRMWARE_INFO 1018
#define IDC_PATH_LABEL 1019
#define IDC_INSTRUCTIONS 1020
#define IDC_LINK_CAPTION 1021
#define IDC_LINK 1022

// About box controls.
#define IDC_ABOUT_LINK 1024
#define IDC_COMPANY 1025
#define IDC_NAME_VERSION 1027
#define IDC_ABOUT_OK 1031
