/* Writes a small LAS 1.2 file with the suite library, rebuilds its header, checks it and sorts
 * its heights, calling each family of the library's routines from C. */
#include <Zandrel_LiDAR.h>

#include <stdio.h>
#include <string.h>

/* Counts failed expectations; main's exit status is 1 whenever this is nonzero. */
static int failures = 0;

/* Reports and counts a failure without stopping, so every later check still runs. */
static void expect(int ok, const char* what) {
    if (!ok) {
        printf("FAILED: %s\n", what);
        ++failures;
    }
}

int main(int argc, char** argv) {
    LAS12Header h;
    LAS12fm0 p;
    int32_t z[3] = {300, 100, 200};
    int32_t ind[3] = {0, 1, 2};
    double d[3] = {2.5, -1.0, 0.5};
    int32_t dind[3] = {0, 1, 2};
    FILE* f;
    int i;

    if (argc != 2) {
        printf("usage: consumer <new.las>\n");
        return 2;
    }
    /* Clears the whole header first, so any byte initialize_header12 leaves untouched is written
       as zero. */
    memset(&h, 0, sizeof h);
    initialize_header12(&h);
    /* Matches the header's record length to the struct that each fwrite below writes. */
    h.PointDataRecordLength = sizeof(LAS12fm0);
    f = fopen(argv[1], "wb");
    if (f == NULL || fwrite(&h, sizeof h, 1, f) != 1) {
        printf("cannot write %s\n", argv[1]);
        return 1;
    }
    /* Point i gets X = 10i, Y = -5i, Z from z[] and bitfield i+1, giving X 0..20, Y -10..0 and Z
       100..300, the bounds checked after update_header. */
    for (i = 0; i < 3; ++i) {
        memset(&p, 0, sizeof p);
        p.X = 10 * i;
        p.Y = -5 * i;
        p.Z = z[i];
        p.bitfield = (int8_t)(i + 1);
        fwrite(&p, sizeof p, 1, f);
    }
    fclose(f);

    expect(check_file_extension(argv[1], "las") == 0, "check_file_extension");
    expect(check_las(argv[1]) == 5, "check_las gives type code 5");
    /* The header on disk is rewritten here, so it is read back before the counts and bounds are
       checked. */
    update_header(argv[1]);
    f = fopen(argv[1], "rb");
    expect(f != NULL && fread(&h, sizeof h, 1, f) == 1, "header read back");
    if (f != NULL) {
        fclose(f);
    }
    expect(h.NumberOfPointReturns == 3, "three records counted");
    expect(h.NumberOfPointsByReturn[0] == 1 && h.NumberOfPointsByReturn[2] == 1, "by return");
    expect(h.MinZ == 100.0 && h.MaxZ == 300.0 && h.MaxX == 20.0 && h.MinY == -10.0, "bounds");

    {
        /* The returning interface, and its LAS 1.5 calls on a file of another version. */
        zandrel_plan plan;
        /* Both fields start at -1, so the check shows that a LAS 1.2 plan leaves max_gps_time as
           it was. */
        zandrel_gps_range range = {-1.0, -1.0};
        zandrel_description* d = NULL;
        expect(zandrel_plan_rebuild(argv[1], ZANDREL_EXACT, 1, &plan) == ZANDREL_OK &&
                   plan.differences == 0,
               "zandrel_plan_rebuild");
        expect(zandrel_plan_gps_range(&plan, &range, NULL) == 0 && range.max_gps_time == -1.0,
               "zandrel_plan_gps_range of a LAS 1.2 plan");
        expect(zandrel_describe(argv[1], &d) == ZANDREL_OK &&
                   zandrel_description_las15(d) == NULL &&
                   zandrel_description_encoding(d)->time_offset_flag == 0,
               "zandrel_description_las15 of a LAS 1.2 file");
        zandrel_description_free(d);
    }

    expect(check_YN("n") == 0 && check_YN("maybe") == -1, "check_YN");
    check_numeric_argument("-12.5");
    check_DEM("terrain.asc");

    /* Keys and indices move together: {300,100,200} with {0,1,2} becomes {100,200,300} with
       {1,2,0}. */
    l_quicksort(z, 3, ind);
    expect(z[0] == 100 && z[2] == 300 && ind[0] == 1 && ind[1] == 2 && ind[2] == 0, "l_quicksort");
    /* Same pairing for doubles: {2.5,-1.0,0.5} becomes {-1.0,0.5,2.5}, indices {1,2,0}. */
    d_parallel_quicksort(d, 3, dind);
    expect(d[0] == -1.0 && d[2] == 2.5 && dind[0] == 1 && dind[2] == 0, "d_parallel_quicksort");

    printf("\nconsumer: %s\n", failures == 0 ? "all calls as expected" : "FAILED");
    return failures == 0 ? 0 : 1;
}
