/* A haptic scene built through the public interface: a three-axis device carries a point avatar
 * that touches a cube with friction, a textured plate and a sphere; the program prints the god
 * point and the force while the device moves.
 *
 * Usage: contact_scene                         the dummy device, from a device file and
 *                                              configuration written to a temporary folder; its
 *                                              joints stand still, so the device's base is swept
 *                                              through the scene instead
 *        contact_scene DEVICE-FILE DEVICE-NAME a real device (or hapsim's hand controller): the
 *                                              avatar follows the grip for ten seconds
 * Build: cc contact_scene.c $(pkg-config --cflags --libs zandrel) */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <zandrel.h>

static Haptic_ID *id = NULL;
static int failed = 0;

static void Check(const HAP_Status *s, const char *what) {
    if (failed || !s->iserror) return;
    fprintf(stderr, "%s: %s (error %d)\n", what, s->description, (int)s->number);
    failed = 1;
}

/* Other controls name a control by its instance index on the server ("parent", "transform"),
 * which CNTR_GetControlIndex hands out with the handle. */
typedef struct {
    HAP_Handle h;
    uint16_t index;
} Control;

static Control New(const char *type) {
    Control c = {NULL, 0xFFFF};
    if (!failed) Check(CNTR_InstControl(id, &c.h, type), type);
    if (!failed) Check(CNTR_GetControlIndex(id, c.h, &c.index), type);
    return c;
}

static void Poke(Control c, const char *name, const void *values) {
    if (!failed) Check(CNTR_Poke(id, c.h, name, values), name);
}
static void PokeWord(Control c, const char *name, uint16_t v) {
    Poke(c, name, &v);
}
static void PokeByte(Control c, const char *name, uint8_t v) {
    Poke(c, name, &v);
}
static void PokeFloat(Control c, const char *name, float v) {
    Poke(c, name, &v);
}

/* A device joint on axis record `axis`: 0 moves along x, 1 along z, 2 along y. */
static Control Joint(Control parent, uint16_t dof, uint16_t axis) {
    Control t = New("wXFM");
    PokeByte(t, "attached", 1);
    PokeWord(t, "delta_cause", 1);
    PokeWord(t, "dev_axis", axis);
    PokeWord(t, "dof", dof);
    PokeFloat(t, "pos_scale", 1);
    PokeFloat(t, "force_scale", 1);
    PokeWord(t, "parent", parent.index);
    return t;
}

/* A polyhedron from its corners and polygons (corner lists counter-clockwise seen from outside). */
static Control Polyhedron(const float (*verts)[3], uint16_t nverts, const uint16_t (*polys)[4],
                          uint16_t npolys) {
    Control o = New("wOBJ");
    uint16_t v, p, k;
    PokeWord(o, "type", 1);
    PokeWord(o, "num_verts", nverts);
    PokeWord(o, "num_polys", npolys);
    for (v = 0; v < nverts; ++v) {
        PokeWord(o, "vert_index", v);
        Poke(o, "vert_coord", verts[v]);
    }
    for (p = 0; p < npolys; ++p) {
        PokeWord(o, "poly_index", p);
        PokeWord(o, "num_pverts", 4);
        for (k = 0; k < 4; ++k) {
            PokeWord(o, "vert_num", k);
            PokeWord(o, "vertex", polys[p][k]);
        }
    }
    PokeWord(o, "active", 1);
    return o;
}

static char dir[64];

/* The dummy's clock: one millisecond per step of the program, so the scene runs the same however
 * fast the machine is. */
static double now = 0;
static double Clock(void) {
    return now;
}

/* The dummy device's device file and configuration in a fresh temporary folder. */
static int WriteDummy(char *deviceFile, size_t size) {
    static const char *config =
        "Version: 2.0\nNumPAxes: 3\nNumToggles: 4\nNumNPAxes: 0\nDeviceType: Dummy\nServo: CLIENT\nTimer: 1\n"
        "Units: METRIC\nAxis0: 20000, -0.1, 0.1, 0.01, 0, 10, 4\nAxis1: 20000, -0.1, 0.1, 0.01, 0, 10, 4\n"
        "Axis2: 20000, -0.1, 0.1, 0.01, 0, 10, 4\nDefaultLimitState: 0\n";
    char path[128];
    FILE *f;
    snprintf(dir, sizeof dir, "/tmp/contact_scene.XXXXXX");
    if (!mkdtemp(dir)) return 0;
    snprintf(path, sizeof path, "%s/dummy.cfg", dir);
    if (!(f = fopen(path, "w"))) return 0;
    fputs(config, f);
    fclose(f);
    snprintf(deviceFile, size, "%s/HAPTIC.DEV", dir);
    if (!(f = fopen(deviceFile, "w"))) return 0;
    fprintf(f, "Dummy FunCall %s\n", path);
    fclose(f);
    return 1;
}

static void RemoveDummy(void) {
    char path[128];
    if (!dir[0]) return;
    snprintf(path, sizeof path, "%s/dummy.cfg", dir);
    remove(path);
    snprintf(path, sizeof path, "%s/HAPTIC.DEV", dir);
    remove(path);
    rmdir(dir);
}

/* The sweep's height at a step: down onto the cube, then 2 mm into each object and clear of it
 * between them. */
static float Height(int step) {
    const float x = -0.02f + 0.12f * step / 1400;
    const int over = (x < 0.03f) || (x > 0.036f && x < 0.065f) || x > 0.08f;
    if (step < 100) return 0.05f - 0.022f * step / 100;
    return over ? 0.028f : 0.035f;
}

int main(int argc, char **argv) {
    static const float cubeCorners[8][3] = {
        {-0.03f, -0.03f, -0.03f}, {0.03f, -0.03f, -0.03f}, {0.03f, 0.03f, -0.03f}, {-0.03f, 0.03f, -0.03f},
        {-0.03f, -0.03f, 0.03f},  {0.03f, -0.03f, 0.03f},  {0.03f, 0.03f, 0.03f},  {-0.03f, 0.03f, 0.03f}};
    static const uint16_t cubeFaces[6][4] = {{0, 3, 2, 1}, {4, 5, 6, 7}, {0, 1, 5, 4},
                                             {3, 7, 6, 2}, {0, 4, 7, 3}, {1, 2, 6, 5}};
    /* A square plate at the cube's height beside it, its face up. */
    static const float plateCorners[4][3] = {
        {0.035f, 0.03f, 0.02f}, {0.065f, 0.03f, 0.02f}, {0.065f, 0.03f, -0.02f}, {0.035f, 0.03f, -0.02f}};
    static const uint16_t plateFace[1][4] = {{0, 1, 2, 3}};
    const float texture[10] = {0.4f, -0.4f};
    const float zero[3] = {0, 0, 0}, sphereCentre[3] = {0.09f, 0.012f, 0};
    char deviceFile[160];
    const int dummy = argc != 3;
    Control base, tip, avatar, cube, plate, sphere, sim;
    float trel[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    int step, steps = dummy ? 1400 : 10000;

    if (argc != 1 && argc != 3) {
        fprintf(stderr, "usage: contact_scene [DEVICE-FILE DEVICE-NAME]\n");
        return 2;
    }
    if (dummy && !WriteDummy(deviceFile, sizeof deviceFile)) {
        fprintf(stderr, "contact_scene: cannot write the dummy device's files under /tmp\n");
        RemoveDummy();
        return 1;
    }
    if (!dummy) {
        Check(HAP_FindDeviceFile(argv[1], deviceFile, sizeof deviceFile), "HAP_FindDeviceFile");
        if (failed) return 1;
    }
    if (dummy) HAP_SetTimeCallback(Clock);
    Check(HAP_Open(&id, dummy ? "Dummy" : argv[2], deviceFile), "HAP_Open");
    if (!failed) Check(HAP_StartServer(id), "HAP_StartServer");

    /* The device: a base frame, then x on axis 0, y (up) on axis 2, z on axis 1. */
    base = New("wXFM");
    tip = Joint(Joint(Joint(base, 0, 0), 2, 2), 1, 1);
    avatar = New("wOBJ");
    PokeWord(avatar, "type", 2);
    Poke(avatar, "center", zero);
    PokeWord(avatar, "transform", tip.index);
    PokeFloat(avatar, "gp_Kp", 1000); /* N/m */
    PokeFloat(avatar, "min_vel", 0.002f);
    PokeFloat(avatar, "Kmax", 20);
    PokeWord(avatar, "active", 1);
    PokeByte(avatar, "avatar", 1);

    if (dummy) { /* parked above the scene before the objects exist */
        trel[3] = -0.02f, trel[7] = Height(0);
        Poke(base, "Trel", trel);
        PokeByte(base, "attached", 1);
        PokeWord(base, "delta_cause", 3);
    }
    for (step = 0; step < 3 && !failed; ++step) Check(HAP_DriveServo(id), "HAP_DriveServo");

    cube = Polyhedron(cubeCorners, 8, cubeFaces, 6);
    PokeFloat(cube, "Ksf", 0.5f);
    PokeFloat(cube, "Kdf", 0.3f);
    plate = Polyhedron(plateCorners, 4, plateFace, 1);
    Poke(plate, "texture", texture);
    PokeWord(plate, "texture_len", 1);
    PokeWord(plate, "texture_space", 2); /* 2 mm cells */
    PokeByte(plate, "textured", 1);
    sphere = New("wOBJ");
    PokeWord(sphere, "type", 3);
    Poke(sphere, "center", sphereCentre);
    PokeFloat(sphere, "radius", 0.02f);
    PokeWord(sphere, "active", 1);
    sim = New("wSIM");
    PokeWord(sim, "rate", 2500); /* three sub-steps per 1 ms tick */

    printf("  time   avatar (mm)            god point (mm)         contacts  force (N)\n");
    for (step = 0; step < steps && !failed; ++step) {
        if (dummy) {
            /* Down onto the cube, across it, over the plate and into the sphere's cap, lifted
             * clear between them. The base moves at rates, so the avatar's velocity (for its
             * friction and sticking) sees the motion. */
            const float speed[3] = {0.12f / steps * 1000, (Height(step + 1) - Height(step)) * 1000, 0};
            Poke(base, "Tspd", speed);
            now += 0.001;
        }
        Check(HAP_DriveServo(id), "HAP_DriveServo"); /* under a timer driver the timer ticks instead */
        if (!dummy) PF_Sleep(0.001);
        if (step % (dummy ? 50 : 500) == 0 && !failed) {
            float a[15], g[15], f[16] = {0};
            uint16_t n = 0, bytes;
            Check(CNTR_Peek(id, avatar.h, "avatar_point", &bytes, a), "avatar_point");
            Check(CNTR_Peek(id, avatar.h, "god_point", &bytes, g), "god_point");
            Check(CNTR_Peek(id, avatar.h, "num_contacts", &bytes, &n), "num_contacts");
            Check(HAP_GetForce(id, f), "HAP_GetForce");
            if (!failed)
                printf("%6.2f  %6.1f %6.1f %6.1f   %6.1f %6.1f %6.1f   %d        %6.2f %6.2f %6.2f\n",
                       step * 0.001, a[0] * 1e3, a[1] * 1e3, a[2] * 1e3, g[0] * 1e3, g[1] * 1e3, g[2] * 1e3,
                       n, f[0], f[2], f[1]);
        }
    }
    HAP_Close(&id);
    RemoveDummy();
    return failed;
}
