/* A small application: opens a device by name, reads its position, commands a force for a moment
 * and closes it. Build: cc read_and_command.c $(pkg-config --cflags --libs zandrel)
 * Usage: read_and_command [DEVICE-FILE] DEVICE-NAME; without DEVICE-FILE the device file is found
 * the way haptest finds it (ZANDREL_DEVICE_FILE, config/, ../config/, ~/.config/zandrel/, ...). */
#include <stdio.h>
#include <string.h>
#include <zandrel.h>

/* Runs one pass over a device: open, start the server, read positions, command a force, read the
   forces back, print and close. Check turns a call's status into 0 or 1 and prints errors to
   stderr, so main can chain calls with || and stop at the first failure. Once the device is open,
   each exit path closes it. */
static int Check(const HAP_Status *s, const char *what) {
    if (!s->iserror) return 0;
    fprintf(stderr, "%s: ERROR:  iserror:%hd number:%d description:%s \n", what, s->iserror, (int)s->number,
            s->description);
    return 1;
}

int main(int argc, char **argv) {
    Haptic_ID *id = NULL;
    HAP_DeviceInfo *info = NULL;
    HAP_Handle force = NULL;
    float pos[16] = {0}, desired[16] = {0}, times[16], read[16] = {0};
    char path[512];
    int16_t on = 1;
    int i;
    if (argc != 2 && argc != 3) {
        fprintf(stderr, "usage: read_and_command [DEVICE-FILE] DEVICE-NAME\n");
        return 2;
    }
    if (Check(HAP_FindDeviceFile(argc == 3 ? argv[1] : NULL, path, sizeof path), "HAP_FindDeviceFile"))
        return 1;
    if (Check(HAP_Open(&id, argv[argc - 1], path), "HAP_Open")) return 1;
    if (Check(HAP_StartServer(id), "HAP_StartServer") ||
        Check(HAP_GetDeviceInfo(id, &info), "HAP_GetDeviceInfo")) {
        HAP_Close(&id);
        return 1;
    }
    if (info->numAxes > 16) info->numAxes = 16;
    for (i = 0; i < info->numAxes; ++i) desired[i] = 0.1f, times[i] = 0.5f;
    if (Check(HAP_GetPos(id, pos), "HAP_GetPos") || Check(HAP_PutForce(id, &force, desired, times), "HAP_PutForce") ||
        Check(CNTR_Poke(id, force, "active", &on), "CNTR_Poke")) {
        HAP_Close(&id);
        return 1;
    }
    PF_Sleep(0.05);
    if (Check(HAP_GetForce(id, read), "HAP_GetForce")) {
        HAP_Close(&id);
        return 1;
    }
    printf("%d axes; position", info->numAxes);
    for (i = 0; i < info->numAxes; ++i) printf(" %.3f", pos[i]);
    printf("; force");
    for (i = 0; i < info->numAxes; ++i) printf(" %.3f", read[i]);
    printf("\n");
    HAP_Close(&id);
    return read[0] > 0.05f ? 0 : 1;
}
